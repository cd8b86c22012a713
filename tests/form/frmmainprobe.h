#pragma once

#include "form/frmmain.h"
#include "form/ui_frmmain.h"
#include "tests/support/modalwatcher.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

// Read access to the window's state for its tests.
class FrmMainProbe
{
public:
    explicit FrmMainProbe(frmMain &window) : w(window) { }

    Ui_frmMain *ui() const { return w.ui; }
    QSerialPort *port() const { return w.m_serialPort; }
    bool linkUp() const { return w.serial_Status; }
    quint32 connectCount() const { return w.connect_count; }
    quint8 batType() const { return w.batType; }
    quint8 autoTaskFlag() const { return w.autoTaskFlag; }
    QTimer *scanTimer() const { return w.MyTimer; }
    QTimer *quietTimer() const { return w.UsartTimer; }
    QTimer *autoTaskTimer() const { return w.autotaskTimer; }

private:
    frmMain &w;
};

// What a modal box showed before the test closed it.
struct SeenBox
{
    bool seen = false;
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    int buttonCount = 0;
    bool hasParent = false;
};

// Waits for the next modal message box, records it and presses its button.
// The box runs its own event loop, so this has to be armed before the click
// that opens it.
class BoxCloser
{
public:
    explicit BoxCloser(SeenBox *record)
    {
        watcher.arm([record](QWidget *widget) {
            auto *mb = qobject_cast<QMessageBox *>(widget);
            if (!mb)
                return;
            record->seen = true;
            record->title = mb->windowTitle();
            record->text = mb->text();
            record->icon = mb->icon();
            record->buttonCount = int(mb->buttons().size());
            record->hasParent = mb->parentWidget() != nullptr;
            if (QAbstractButton *ok = mb->button(QMessageBox::Ok))
                ok->click();
            else
                mb->reject();
        });
    }

private:
    ModalWatcher watcher;
};
