#pragma once

// The probe's console: a live line on a terminal that other messages do not
// tear, single keys from a terminal, and Ctrl-C / SIGTERM turned into an
// event so that the tracker is deleted on the main thread before exit.

#include <QObject>
#include <QSocketNotifier>
#include <QString>

#include <memory>
#include <mutex>

#include <termios.h>

class console
{
public:
    static console& instance();

    bool live_mode() const { return live; }
    void set_live_mode(bool on) { live = on; }

    // Replaces the live line (terminal only).
    void show_live(const QString& line);
    // A message line on stderr; the live line is redrawn below it.
    void message(const QString& line);
    // A data line on stdout, flushed so a reader sees it at once.
    void data(const QString& line);
    // Leaves the live line in place and moves to a fresh line.
    void end_live();

private:
    std::mutex mutex; // messages come from the plugin's threads too
    bool live = false;
    QString current;
};

// Single key presses from a terminal on stdin, without echo or Enter.
class key_reader : public QObject
{
    Q_OBJECT

public:
    explicit key_reader(QObject* parent = nullptr);
    ~key_reader() override;
    bool active() const { return notifier != nullptr; }

signals:
    void key(char c);

private:
    void readable();
    std::unique_ptr<QSocketNotifier> notifier;
    termios saved{};
};

// SIGINT and SIGTERM, delivered as a signal on the main thread.
class stop_signals : public QObject
{
    Q_OBJECT

public:
    explicit stop_signals(QObject* parent = nullptr);
    ~stop_signals() override;

signals:
    void stop_requested(int signal_number);

private:
    void readable();
    std::unique_ptr<QSocketNotifier> notifier;
};
