#pragma once

// SIGINT, SIGTERM and the like turned into a Qt signal on the event loop's thread, so that a
// command can end cleanly (close its file, say goodbye to the broker) instead of dying by the
// signal's default action. The handler only writes a byte into a socket pair, the one thing it
// can do safely; the default actions come back when the object goes.

#include <initializer_list>
#include <vector>

#include <QObject>

class QSocketNotifier;

namespace cli {

class EndSignals : public QObject
{
    Q_OBJECT

public:
    // One at a time per process. isValid() is false when the socket pair could not be made.
    explicit EndSignals(std::initializer_list<int> signalNumbers, QObject *parent = nullptr);
    ~EndSignals() override;

    bool isValid() const { return m_notifier != nullptr; }

signals:
    // Once for every signal that arrives.
    void received();

private:
    std::vector<int> m_signals;
    QSocketNotifier *m_notifier = nullptr;
};

} // namespace cli
