#include "app/configstore.h"

#include "device/connectionmanager.h"
#include "ui/mainwindow.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <sstream>
#include <string>

namespace {

const QString settingsFileName = QStringLiteral("dorVEX4.cfg");

// The tool writes a few hundred bytes; anything far larger or deeper is not
// ours, and the JSON parser recurses, so a deep file would overflow its stack.
constexpr qint64 maxSettingsSize = 1024 * 1024;
constexpr int maxNesting = 64;

bool nestsTooDeep(const QByteArray &text)
{
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            if (++depth > maxNesting) {
                return true;
            }
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return false;
}

// write_json opens an object on the line of its name; in the file the brace
// of "configuration" stands on a line of its own.
std::string openConfigurationOnItsOwnLine(std::string text)
{
    const std::string joined = "{\n    \"configuration\": {\n";
    if (text.compare(0, joined.size(), joined) == 0) {
        text.replace(0, joined.size(), "{\n    \"configuration\":\n    {\n");
    }
    return text;
}

bool isResetCode(const std::string &value)
{
    return value == "0" || value == "P" || value == "N";
}

bool isTypeCode(const std::string &value)
{
    return value.size() == 1 && value[0] >= '0' && value[0] <= '6';
}

bool isResetTime(const std::string &value)
{
    if (value.size() != 3) {
        return false;
    }
    for (const char c : value) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    const int milliseconds = std::stoi(value);
    return milliseconds >= 1 && milliseconds <= 255;
}

} // namespace

ConfigStore *ConfigStore::instance()
{
    static ConfigStore *store = new ConfigStore;
    return store;
}

void ConfigStore::setMainWindow(MainWindow *window)
{
    mainWindow = window;
}

void ConfigStore::save()
{
    namespace pt = boost::property_tree;
    pt::ptree tree;
    const DeviceConfiguration *configuration = ConnectionManager::instance()->configuration();
    tree.put("configuration.type", configuration->type());
    tree.put("configuration.reset", configuration->reset());
    tree.put("configuration.resetTime", configuration->resetTime());
    const QString path = mainWindow->fileName();
    if (!path.isEmpty()) {
        tree.put("configuration.file", path.toUtf8().toStdString());
    }
    std::ostringstream text;
    try {
        pt::write_json(text, tree, true);
    } catch (const pt::ptree_error &) {
        return;
    }
    const std::string rendered = openConfigurationOnItsOwnLine(text.str());
    // QSaveFile would put a regular file in the place of a FIFO, a device node
    // or a socket, even at the far end of a link: leave those alone.
    const QFileInfo existing(settingsFileName);
    if (existing.exists() && !existing.isFile()) {
        return;
    }
    // Written whole or not at all: a save cut short must not lose the settings.
    // Where the folder takes no new file but the file itself may be written,
    // as in a folder of someone else's, it is written in place.
    QSaveFile file(settingsFileName);
    file.setDirectWriteFallback(true);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) {
        return;
    }
    file.write(rendered.data(), static_cast<qint64>(rendered.size()));
    file.commit();
}

void ConfigStore::load()
{
    namespace pt = boost::property_tree;
    // Opening a FIFO would block start-up for good, and a device node or a
    // directory holds no settings.
    if (!QFileInfo(settingsFileName).isFile()) {
        return;
    }
    QFile file(settingsFileName);
    if (!file.open(QIODevice::ReadOnly) || file.size() > maxSettingsSize) {
        return;
    }
    const QByteArray text = file.read(maxSettingsSize + 1);
    file.close();
    if (text.size() > maxSettingsSize || nestsTooDeep(text)) {
        return;
    }
    pt::ptree tree;
    try {
        std::istringstream stream(text.toStdString());
        pt::read_json(stream, tree);

        DeviceConfiguration *configuration = ConnectionManager::instance()->configuration();
        const std::string reset = tree.get<std::string>("configuration.reset");
        if (!isResetCode(reset)) {
            return;
        }
        configuration->setReset(reset[0]);
        const std::string type = tree.get<std::string>("configuration.type");
        if (!isTypeCode(type)) {
            return;
        }
        configuration->setType(type[0]);
        const std::string resetTime = tree.get<std::string>("configuration.resetTime");
        if (!isResetTime(resetTime)) {
            return;
        }
        configuration->setResetTime(resetTime);
        const std::string path = tree.get<std::string>("configuration.file");
        if (!path.empty()) {
            mainWindow->openFile(QString::fromUtf8(path.data(), static_cast<int>(path.size())));
        }
    } catch (const pt::ptree_error &) {
        // Not valid JSON, or a member missing: keep what was applied so far.
    }
}
