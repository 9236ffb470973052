#pragma once

#include <QThread>

#include <cstdint>

// Runs one transmission on a thread of its own and reports it in the log.
class TransmissionThread : public QThread
{
    Q_OBJECT

public:
    TransmissionThread(const char *data, std::int32_t size, QObject *parent = nullptr);

protected:
    void run() override;

private:
    const char *data;
    std::int32_t size;
};
