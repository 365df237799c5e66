#pragma once

// Collects the debug lines written while it lives, from any thread; other
// messages go on to the handler it displaced. A capture may be made while
// another thread is logging, and captures may nest (the innermost collects).
// Lines are kept as std::string so that no implicitly shared Qt data crosses
// threads: Qt's own reference counting is invisible to ThreadSanitizer. One
// standard mutex guards every capture, and the handler runs under it, so a
// capture is never seen half made or after its end.

#include <QStringList>
#include <QtGlobal>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

class log_capture
{
public:
    log_capture()
    {
        std::lock_guard<std::mutex> l(lock());
        outer = current();
        if (!outer)
            displaced() = qInstallMessageHandler(&log_capture::handle);
        current() = this;
    }
    ~log_capture()
    {
        std::lock_guard<std::mutex> l(lock());
        current() = outer;
        if (!outer)
            qInstallMessageHandler(displaced());
    }
    log_capture(const log_capture&) = delete;
    log_capture& operator=(const log_capture&) = delete;

    QStringList lines() const
    {
        std::lock_guard<std::mutex> l(lock());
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
    static std::mutex& lock()
    {
        static std::mutex m;
        return m;
    }
    static log_capture*& current()
    {
        static log_capture* innermost = nullptr;
        return innermost;
    }
    static QtMessageHandler& displaced()
    {
        static QtMessageHandler handler = nullptr;
        return handler;
    }
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message)
    {
        std::string line = message.toStdString();
        std::lock_guard<std::mutex> l(lock());
        if (current() && type == QtDebugMsg)
            current()->debug_lines.push_back(std::move(line));
        else if (displaced())
            displaced()(type, context, message);
        else
            std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
    }

    log_capture* outer = nullptr;
    std::vector<std::string> debug_lines;
};
