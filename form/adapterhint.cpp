/*
 * Shows, under a status label, why a serial adapter could not be opened and what would help.
 * explain() gets a diagnosis for the failure, factsAbout() adds what the file system says about
 * the device and the installed rule, describe() turns both into text, and showText() puts it in
 * the label. The remembered device and timer limit how often that chain runs; clear() resets both.
 * Event filters on the status label and its page call place() so that the line follows them. The
 * source of the system view is shared by all instances.
 */
#include "form/adapterhint.h"

#include "form/ui_frmmain.h"

#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QLabel>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

namespace {

constexpr qint64 DiagnosisIntervalMs = 1000;
constexpr int LineWidth = 760;

// A function-local static is built on first use, so it is ready even for a call made during static
// initialisation.
std::function<bmslink::SystemView()> &systemViewSource()
{
    static std::function<bmslink::SystemView()> source;
    return source;
}

bmslink::SystemView currentSystemView()
{
    const auto &source = systemViewSource();
    return source ? source() : bmslink::SystemView::live();
}

} // namespace

void setAdapterSystemView(std::function<bmslink::SystemView()> view)
{
    systemViewSource() = std::move(view);
}

// statusLine needs a parent widget here, since the line becomes its sibling and the page is
// watched too. This object is a child of the status label and is deleted with it.
AdapterHint::AdapterHint(QLabel *statusLine)
    : QObject(statusLine), statusLine(statusLine), line(new QLabel(statusLine->parentWidget()))
{
    line->setObjectName(QStringLiteral("adapter_hint_label"));
    line->setFont(FormParts::heiti(10, true));
    line->setStyleSheet(QString::fromLatin1(FormParts::Orange));
    line->setAlignment(Qt::AlignCenter);
    line->setWordWrap(true);
    // Commands in the line can be selected and copied into a terminal.
    line->setTextInteractionFlags(Qt::TextSelectableByMouse);
    line->hide();
    statusLine->installEventFilter(this);
    statusLine->parentWidget()->installEventFilter(this);
}

void AdapterHint::explain(const AdapterOpenFailure &failure)
{
    const QString device = failure.port.openName();
    // A different device is diagnosed at once; the same one has to wait until a second has passed
    // since its last diagnosis began.
    if (device == diagnosedDevice && sinceDiagnosis.isValid()
        && sinceDiagnosis.elapsed() < DiagnosisIntervalMs)
        return;
    diagnosedDevice = device;
    sinceDiagnosis.start();

    const bmslink::SystemView system = currentSystemView();
    const bmslink::PortDiagnosis diagnosis
        = bmslink::explainOpenFailure(failure.port, failure.error, failure.errorText, system);
    showText(describe(diagnosis, failure, factsAbout(device, system)));
}

void AdapterHint::showText(const QString &text)
{
    line->setText(text);
    if (text.isEmpty()) {
        line->hide();
        return;
    }
    // Placed after the text is set, because the height depends on how the text wraps.
    place();
    line->show();
}

void AdapterHint::clear()
{
    diagnosedDevice.clear();
    // An invalid timer lets the next explain() diagnose at once, even for the same device.
    sinceDiagnosis.invalidate();
    line->hide();
    line->clear();
}

AdapterHint::SystemFacts AdapterHint::factsAbout(const QString &device,
                                                 const bmslink::SystemView &system)
{
    SystemFacts facts;
    for (const char *folder : {"/usr/lib/udev/rules.d", "/lib/udev/rules.d", "/etc/udev/rules.d"}) {
        if (QFileInfo::exists(
                system.path(QLatin1String(folder) + QLatin1String("/70-bmstool.rules"))))
            facts.udevRuleInstalled = true;
    }
#ifdef Q_OS_UNIX
    struct stat info = {};
    if (::stat(QFile::encodeName(system.path(device)).constData(), &info) == 0) {
        // Owner is tested before group, as the kernel does: an owner gets only the owner's bits,
        // even when the group's would allow more. If stat fails, the class stays Other.
        if (uint(info.st_uid) == system.uid)
            facts.deviceClass = SystemFacts::Class::Owner;
        else if (system.groups.contains(uint(info.st_gid)))
            facts.deviceClass = SystemFacts::Class::Group;
    }
#else
    Q_UNUSED(device);
#endif
    return facts;
}

QString AdapterHint::describe(const bmslink::PortDiagnosis &d, const AdapterOpenFailure &failure,
                              const SystemFacts &facts)
{
    using Class = SystemFacts::Class;
    const QString device = failure.port.openName();
    QStringList lines;
    switch (d.problem) {
    case bmslink::PortDiagnosis::Problem::Permission:
        // Joining the device's group helps only a user in the Other class, so the owner and group
        // members are told to change the mode instead.
        if (facts.deviceClass == Class::Owner)
            lines << tr("%1 的权限位不允许其所有者读写。解决：sudo chmod u+rw %1").arg(device);
        else if (facts.deviceClass == Class::Group)
            lines
                << tr("%1 的权限位不允许 %2 组读写。解决：sudo chmod g+rw %1").arg(device, d.group);
        else if (facts.udevRuleInstalled)
            lines << tr("没有打开 %1 的权限（属于 %2 组）。解决：拔下适配器再插上，"
                        "bmstool 的 udev 规则即会生效；或 sudo usermod -aG %2 $USER "
                        "后重新登录")
                         .arg(device, d.group);
        else
            lines << tr("没有打开 %1 的权限（属于 %2 组）。解决：sudo usermod -aG %2 $USER "
                        "后重新登录；或安装 bmstool 软件包，其 udev 规则让桌面用户直接使用"
                        "适配器")
                         .arg(device, d.group);
        break;
    case bmslink::PortDiagnosis::Problem::Busy: {
        QStringList holders;
        for (const bmslink::PortHolder &holder : d.holders) {
            const QString name = holder.program.isEmpty() ? holder.command : holder.program;
            QString text = name.isEmpty() ? tr("进程 %1").arg(holder.pid)
                                          : tr("%1（pid %2）").arg(name).arg(holder.pid);
            // The unit name is taken to end in ".service", which is cut off: "foo.service" is
            // shown as "foo".
            if (!holder.service.isEmpty())
                text = tr("%1，即 %2 服务")
                           .arg(text, holder.service.chopped(int(qstrlen(".service"))));
            holders << text;
        }
        // The first holder decides the advice: a plain process gets kill, a service gets systemctl
        // stop, since a service manager may restart a process that was merely killed.
        const bmslink::PortHolder first = d.holders.value(0);
        if (first.service.isEmpty() && d.holders.size() == 1) {
            lines << tr("%1 正被 %2占用。解决：关闭该程序，或结束它：kill %3")
                         .arg(device, holders.join(tr("、")))
                         .arg(first.pid);
        } else if (first.service.isEmpty()) {
            QStringList pids;
            for (const bmslink::PortHolder &holder : d.holders)
                pids << QString::number(holder.pid);
            lines << tr("%1 正被 %2占用。解决：关闭这些程序，或结束它们：kill %3")
                         .arg(device, holders.join(tr("、")), pids.join(QLatin1Char(' ')));
        } else {
            const QString unit = first.service.chopped(int(qstrlen(".service")));
            const QString stop = first.userService
                ? QStringLiteral("systemctl --user stop %1").arg(unit)
                : QStringLiteral("sudo systemctl stop %1").arg(unit);
            lines << tr("%1 正被 %2占用。解决：%3（服务运行时一直占用适配器）")
                         .arg(device, holders.join(tr("、")), stop);
        }
        break;
    }
    case bmslink::PortDiagnosis::Problem::Other:
        // Qt reports a lock held by another program as a permission error; a holder that this
        // user cannot see (another user's process) leaves the diagnosis without a name.
        if (failure.error == QSerialPort::PermissionError)
            lines << tr("%1 正被其他程序占用。解决：关闭该程序（sudo bmsctl ports 可查出是哪个）")
                         .arg(device);
        else
            lines << tr("无法打开 %1：%2").arg(device, failure.errorText);
        break;
    case bmslink::PortDiagnosis::Problem::Missing: // on its way out: the next scan will not list it
    case bmslink::PortDiagnosis::Problem::None:
        break;
    }
    // Warnings are added whatever the problem is, so there can be text for Missing or None too.
    // Warnings with another beginning are dropped.
    for (const QString &warning : d.warnings) {
        if (warning.startsWith(QLatin1String("brltty")))
            lines << tr("brltty（盲文显示驱动）正在运行，可能会占用适配器：sudo systemctl mask "
                        "brltty-udev.service brltty.service");
        else if (warning.startsWith(QLatin1String("ModemManager")))
            lines << tr("ModemManager 正在运行，可能会探测适配器：sudo systemctl stop "
                        "ModemManager");
    }
    return lines.join(QLatin1Char('\n'));
}

bool AdapterHint::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Move || event->type() == QEvent::Resize)
        place();
    // The event is passed on, so the watched widget still handles it. If the page then moves the
    // status label, that move comes through here and places the line again.
    return QObject::eventFilter(watched, event);
}

void AdapterHint::place()
{
    const QWidget *page = line->parentWidget();
    // On a page 1000 wide the line is 760 wide at x 120; on one 600 wide it fills the page.
    const int width = qMin(LineWidth, page->width());
    // bottom() is the last row inside the label: at y 100 with height 40 it is 139, so the line
    // starts at 140.
    const int top = statusLine->geometry().bottom() + 1;
    // Cut to the space left on the page; qMax keeps it from going negative when the status label
    // reaches the bottom.
    const int height = qMax(0, qMin(line->heightForWidth(width), page->height() - top));
    line->setGeometry((page->width() - width) / 2, top, width, height);
}
