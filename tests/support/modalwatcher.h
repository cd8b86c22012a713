#pragma once

#include <functional>

#include <QApplication>
#include <QPointer>
#include <QTimer>
#include <QWidget>

// Acts on the first modal widget that comes up, from inside the event loop that the
// widget runs. What the action sees is recorded for the test to compare once the call
// under test has returned; a widget the action fails to close is closed after a while,
// so that a fault fails the test instead of hanging it.
class ModalWatcher : public QObject
{
public:
    using Action = std::function<void(QWidget *)>;

    void arm(Action action)
    {
        m_action = std::move(action);
        m_seen = false;
        m_stuck = false;
        m_widget = nullptr;
        m_polls = 0;
        QTimer::singleShot(0, this, &ModalWatcher::poll);
    }
    bool seen() const { return m_seen; }
    bool stuck() const { return m_stuck; }

private:
    void poll()
    {
        QWidget *widget = QApplication::activeModalWidget();
        if (!m_seen && widget) {
            m_seen = true;
            m_widget = widget;
            m_action(widget);
        } else if (m_seen && widget && widget == m_widget && m_polls > 300) {
            m_stuck = true;
            widget->close();
            return;
        } else if (m_seen && widget != m_widget) {
            return;
        }
        if (++m_polls < 1000) {
            QTimer::singleShot(10, this, &ModalWatcher::poll);
        }
    }

    Action m_action;
    QPointer<QWidget> m_widget;
    bool m_seen = false;
    bool m_stuck = false;
    int m_polls = 0;
};
