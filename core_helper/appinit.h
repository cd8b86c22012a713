#pragma once

#include <QObject>
#include <QScopedPointer>

// Application-wide event filter that lets the user drag frameless windows:
// any widget whose "canMove" property is true follows the left mouse button.
class AppInit : public QObject
{
    Q_OBJECT

public:
    static AppInit *Instance();
    explicit AppInit(QObject *parent = nullptr);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    static QScopedPointer<AppInit> self;

public Q_SLOTS:
    void start();
};
