#pragma once

// Collects the debug lines written while it lives, from any thread. Lines
// are kept as std::string so that no implicitly shared Qt data crosses
// threads: Qt's own reference counting is invisible to ThreadSanitizer.

#include <QStringList>
#include <QtGlobal>

#include <mutex>
#include <string>
#include <vector>

class log_capture
{
public:
    log_capture()
    {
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
        std::lock_guard<std::mutex> l(mutex);
        QStringList out;
        for (const std::string& line : debug_lines)
            out << QString::fromStdString(line);
        return out;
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
            std::string line = message.toStdString();
            std::lock_guard<std::mutex> l(self->mutex);
            self->debug_lines.push_back(std::move(line));
        }
        else if (self && self->previous)
            self->previous(type, context, message);
    }

    QtMessageHandler previous = nullptr;
    mutable std::mutex mutex;
    std::vector<std::string> debug_lines;
};
