/*
 * Runs one transmit on its own thread, keeping only the data pointer, so the bytes must outlive
 * the run.
 */
#include "device/transmissionthread.h"

#include "device/connectionmanager.h"

TransmissionThread::TransmissionThread(const char *data, std::int32_t size, QObject *parent)
    : QThread(parent), data(data), size(size)
{}

void TransmissionThread::run()
{
    ConnectionManager::instance()->transmit(data, size);
}
