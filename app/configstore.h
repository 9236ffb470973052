#pragma once

class MainWindow;

// Keeps the EPROM type, the reset settings and the last image file in
// "dorVEX4.cfg" in the working directory.
class ConfigStore
{
public:
    static ConfigStore *instance();

    void setMainWindow(MainWindow *window);
    void save();
    void load();

private:
    ConfigStore() = default;

    MainWindow *mainWindow = nullptr;
};
