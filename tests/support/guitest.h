#pragma once

// Small helpers for tests that drive the real main window.

#include <QColor>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <string>
#include <vector>

class MainWindow;
class QAction;
class QLabel;
class QPushButton;
class QTemporaryDir;
class QTextEdit;
class QWidget;

namespace guitest {

QTextEdit *logView(MainWindow *window);
QStringList logLines(MainWindow *window);
// Colour of the text of line `index` of the log view.
QColor lineColor(MainWindow *window, int index);
QPushButton *button(QWidget *window, const QString &text);
QAction *action(QWidget *window, const QString &text);
QLabel *label(MainWindow *window, const QString &objectName);
// The top-level widget of a class (e.g. "DeviceWindow") that is visible, or null.
QList<QWidget *> visibleWindows(const char *className);

// Answers the next open-file dialog by typing `path` and accepting it;
// an empty path cancels it. With `removeWhenAccepted` the file is removed once
// the dialog has accepted it, so that the load which follows fails.
void answerFileDialog(const QString &path, bool removeWhenAccepted = false);

// The main window's commands that are on ("button Load", "menu Send", "key S"...), sorted.
QStringList enabledCommands(MainWindow *window);
// What enabledCommands gives while connected, and after a failed connection.
QStringList readyCommands();
QStringList disconnectedCommands();

// Waits (running the event loop) until the log holds `line`.
bool waitForLine(MainWindow *window, const QString &line, int timeoutMs = 20000);

// The image path that the settings file (dorVEX4.cfg in the working directory)
// remembers; "<no settings file>" when there is none to read.
QString settingsFilePath();

// Makes a fresh temporary folder the working directory; returns it.
QTemporaryDir *enterTemporaryWorkingDirectory();

std::string text(const std::vector<std::uint8_t> &bytes);
std::vector<std::uint8_t> bytes(const std::string &text);

} // namespace guitest
