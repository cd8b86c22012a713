#pragma once

#include "link/diagnostics.h"
#include "link/portlist.h"

#include <functional>

#include <QElapsedTimer>
#include <QObject>
#include <QSerialPort>
#include <QString>

class QLabel;

// A BMS adapter the scan found and could not open.
struct AdapterOpenFailure
{
    SerialPortEntry port;
    QSerialPort::SerialPortError error = QSerialPort::NoError;
    QString errorText;
};

// The connection page's line under the waiting text that says why a plugged-in BMS adapter is
// not used and what to do about it. It has a label of its own; the waiting text keeps its
// label and its place.
class AdapterHint : public QObject
{
    Q_OBJECT

public:
    // The line is put on the page of `statusLine`, right under it.
    explicit AdapterHint(QLabel *statusLine);

    // Shows why `failure` happened. The diagnosis reads /proc and the device, so it runs at
    // most once a second for the same device; in between the line stays as it is.
    void explain(const AdapterOpenFailure &failure);
    // No adapter in the way (connected, unplugged, none there): no line.
    void clear();
    // Shows `text` as the line; an empty text hides it.
    void showText(const QString &text);

    QLabel *label() const { return line; }

    // What the fix of a refused open depends on, beside the diagnosis.
    struct SystemFacts
    {
        // The package's rule that gives the desktop user the adapter is installed.
        bool udevRuleInstalled = false;
        // Whose bits of the device's mode apply to this user: a user who owns the device or is
        // in its group is kept out by its mode, not by a missing membership.
        enum class Class { Other, Owner, Group };
        Class deviceClass = Class::Other;
    };
    static SystemFacts factsAbout(const QString &device, const bmslink::SystemView &system);

    // The line's text for the diagnosis of `failure`; empty when there is nothing to tell.
    static QString describe(const bmslink::PortDiagnosis &diagnosis,
                            const AdapterOpenFailure &failure, const SystemFacts &facts);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void place();

    QLabel *statusLine;
    QLabel *line;
    QString diagnosedDevice;
    QElapsedTimer sinceDiagnosis;
};

// What the diagnosis is shown of the system; by default this process on this machine
// (bmslink::SystemView::live()). Tests hand in their own view; an empty function restores it.
void setAdapterSystemView(std::function<bmslink::SystemView()> view);
