#pragma once

#include "form/adapterhint.h"
#include "form/frmmain.h"
#include "form/language.h"
#include "form/ui_frmmain.h"
#include "link/portlist.h"
#include "tests/support/modalwatcher.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QTranslator>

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
    AdapterHint *adapterHint() const { return w.adapterHint; }
    static constexpr int infoTimeoutMs() { return frmMain::InfoTimeoutMs; }
    // The line under the waiting text; visible only while it has something to tell.
    QString adapterLine() const
    {
        QLabel *line = w.adapterHint->label();
        return line->isVisibleTo(line->parentWidget()) ? line->text() : QString();
    }

    // The handlers of a good info reply and parameter reply, as the dispatch
    // calls them, on whatever the last block left in the decode buffer.
    void showInfoReply() const { w.showInfoReply(); }
    void showParamReply() const { w.showParamReply(); }

    // Walks the port list once, as the scan timer does; true if the link is up after it.
    bool scanAndLink() const
    {
        w.foreach_valid_usart();
        return linkUp();
    }

private:
    frmMain &w;
};

// The USB ids of the BMS adapter, the ones the scan looks for.
constexpr quint16 AdapterVendorId = 0x2E88;
constexpr quint16 AdapterProductId = 0x4603;

// The adapter's entry in the port list when it sits at location, e.g. /dev/pts/7.
inline SerialPortEntry adapterPort(const QString &location)
{
    SerialPortEntry port;
    port.portName = location.section(QLatin1Char('/'), -1);
    port.systemLocation = location;
    port.description = QStringLiteral("BMS USB serial");
    port.hasVendorIdentifier = true;
    port.vendorIdentifier = AdapterVendorId;
    port.hasProductIdentifier = true;
    port.productIdentifier = AdapterProductId;
    return port;
}

// What a modal box showed before the test closed it.
struct SeenBox
{
    bool seen = false;
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    int buttonCount = 0;
    bool hasParent = false;
    QString okText; // the caption of its OK button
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
            if (QAbstractButton *ok = mb->button(QMessageBox::Ok)) {
                record->okText = ok->text();
                ok->click();
            } else
                mb->reject();
        });
    }

private:
    ModalWatcher watcher;
};

// The catalogues start-up installs for a language, for as long as the scope lasts. Without
// one, the window shows the texts of its code: the Chinese ones.
class LanguageScope
{
public:
    explicit LanguageScope(UiLanguage language, bool toolkitTexts = true)
        : installed(installTranslators(QCoreApplication::instance(), language, toolkitTexts))
    {
    }
    ~LanguageScope()
    {
        qDeleteAll(QCoreApplication::instance()->findChildren<QTranslator *>(
            QString(), Qt::FindDirectChildrenOnly));
    }
    LanguageScope(const LanguageScope &) = delete;
    LanguageScope &operator=(const LanguageScope &) = delete;

    const bool installed;
};

Q_DECLARE_METATYPE(UiLanguage)
