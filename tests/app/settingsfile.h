#pragma once

// Expected bytes of the settings file and of the configuration command, for
// tests that compare what the tool wrote.

#include <QByteArray>
#include <QString>

namespace settingsfile {

inline const QString fileName = QStringLiteral("dorVEX4.cfg");

// "dorVEX4.cfg" as the tool writes it; `file` is the path already in its
// JSON form (every '/' as "\/"), empty for none.
inline QByteArray text(const QByteArray &type, const QByteArray &reset, const QByteArray &resetTime,
                       const QByteArray &file = QByteArray())
{
    QByteArray result = "{\n    \"configuration\":\n    {\n";
    result += "        \"type\": \"" + type + "\",\n";
    result += "        \"reset\": \"" + reset + "\",\n";
    result += "        \"resetTime\": \"" + resetTime + "\"";
    if (!file.isEmpty()) {
        result += ",\n        \"file\": \"" + file + "\"";
    }
    result += "\n    }\n}\n";
    return result;
}

// JSON form of a path made only of characters that need no escape but '/'.
inline QByteArray escapedPath(const QString &path)
{
    return path.toUtf8().replace("/", "\\/");
}

// The MC command for "<type><reset><reset time>", e.g. "0N050".
inline QByteArray configurationCommand(const QByteArray &typeResetTime, char buffers = 'D')
{
    return "MC" + typeResetTime + buffers + "N00000\r\n";
}

inline const QByteArray identifyCommand = "MI000000000000\r\n";

} // namespace settingsfile
