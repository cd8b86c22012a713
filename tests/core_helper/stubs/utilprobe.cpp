// A second process for the utility library tests: things that only show across
// process boundaries, under another executable name, or in another network namespace.
//
//   utilprobe appname                 prints appName() and appPath()
//   utilprobe checkrun [hold]         checkRun(); "hold" then keeps the instance until stdin closes
//   utilprobe localips DEFAULT 0|1    fills an editable combo box with initLocalIPs()

#include "core_helper/qthelper.h"

#include <cstdio>

#include <QtWidgets>

static void print(const QString &line)
{
    std::fputs(qPrintable(line + QLatin1Char('\n')), stdout);
    std::fflush(stdout);
}

// Reports the first modal box that comes up and presses its accept button.
static void answerModalBox()
{
    auto *timer = new QTimer(qApp);
    QObject::connect(timer, &QTimer::timeout, [timer] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box) {
            return;
        }
        timer->stop();
        QStringList buttons;
        const QList<QAbstractButton *> list = box->buttons();
        for (const QAbstractButton *button : list) {
            buttons << button->text();
        }
        print(QStringLiteral("box|%1|%2|%3|%4")
                  .arg(box->windowTitle(), box->text(), buttons.join(QLatin1Char(',')),
                       QString::number(box->icon())));
        box->button(QMessageBox::Yes)->click();
    });
    timer->start(20);
}

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments().mid(1);
    const QString mode = args.value(0);

    if (mode == QLatin1String("appname")) {
        print(QtHelper::appName());
        print(QtHelper::appPath());
        return 0;
    }

    if (mode == QLatin1String("checkrun")) {
        answerModalBox();
        QtHelper::checkRun();
        print(QStringLiteral("only instance"));
        if (args.value(1) == QLatin1String("hold")) {
            char line[64];
            while (std::fgets(line, sizeof line, stdin)) { }
        }
        return 3;
    }

    if (mode == QLatin1String("localips")) {
        QComboBox box;
        box.setEditable(true);
        QtHelper::initLocalIPs(&box, args.value(1), args.value(2) == QLatin1String("1"));
        QStringList items;
        for (int i = 0; i < box.count(); ++i) {
            items << box.itemText(i);
        }
        print(QStringLiteral("items|%1").arg(items.join(QLatin1Char(','))));
        print(QStringLiteral("current|%1").arg(box.currentText()));
        print(QStringLiteral("edit|%1").arg(box.lineEdit()->text()));
        return 0;
    }

    print(QStringLiteral("unknown mode"));
    return 2;
}
