/*
 * Swaps Qt's process-wide message handler for its own and stores the debug messages in a list,
 * which a test reads back whole or by prefix. Messages of other types are passed to the handler
 * that was installed before. The static handler finds its object through one shared pointer, so
 * the lifetimes of two captures must not overlap.
 */
#pragma once

// Collects the debug lines written while it lives, from any thread.

#include <QMutex>
#include <QMutexLocker>
#include <QStringList>
#include <QtGlobal>

class log_capture
{
public:
    log_capture()
    {
        // Set before the handler goes in, so that the first message already finds its object.
        instance() = this;
        previous = qInstallMessageHandler(&log_capture::handle);
    }
    ~log_capture()
    {
        qInstallMessageHandler(previous);
        instance() = nullptr;
    }
    log_capture(const log_capture&) = delete;
    log_capture& operator=(const log_capture&) = delete;

    QStringList lines() const
    {
        QMutexLocker l(&mutex);
        return debug_lines;
    }
    QStringList lines_starting(const QString& prefix) const
    {
        QStringList out;
        for (const QString& line : lines())
            if (line.startsWith(prefix))
                out << line;
        return out;
    }

private:
    static log_capture*& instance()
    {
        static log_capture* current = nullptr;
        return current;
    }
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message)
    {
        log_capture* self = instance();
        if (self && type == QtDebugMsg)
        {
            QMutexLocker l(&self->mutex);
            self->debug_lines << message;
        }
        else if (self && self->previous)
            self->previous(type, context, message);
    }

    QtMessageHandler previous = nullptr;
    mutable QMutex mutex;
    QStringList debug_lines;
};
