/* Preloaded into the tool by tests: an open of the path named by
 * DORVEX4_HELD_OPEN never returns, as on a file system that stopped answering.
 * It prints "open held" on stdout first, so the test knows where the tool is. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void holdIfNamed(const char *path)
{
    const char *held = getenv("DORVEX4_HELD_OPEN");
    if (held == NULL || path == NULL || strcmp(path, held) != 0) {
        return;
    }
    static const char line[] = "open held\n";
    if (write(STDOUT_FILENO, line, sizeof line - 1) < 0) {
        /* the test then waits in vain and says so */
    }
    for (;;) {
        sleep(60);
    }
}

static mode_t modeOf(int flags, va_list arguments)
{
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? va_arg(arguments, mode_t) : 0;
}

static int openNext(const char *name, const char *path, int flags, mode_t mode)
{
    holdIfNamed(path);
    int (*next)(const char *, int, ...) = (int (*)(const char *, int, ...))dlsym(RTLD_NEXT, name);
    return next(path, flags, mode);
}

int open(const char *path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeOf(flags, arguments);
    va_end(arguments);
    return openNext("open", path, flags, mode);
}

/* Qt opens its files through this one. */
int open64(const char *path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeOf(flags, arguments);
    va_end(arguments);
    return openNext("open64", path, flags, mode);
}
