// The yardstick for start-up cost: a bare Qt dialog of the main window's
// size showing one line of Chinese text.
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QVBoxLayout>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QDialog dialog;
    dialog.setWindowTitle(QStringLiteral("baseline"));
    auto *layout = new QVBoxLayout(&dialog);
    layout->addWidget(new QLabel(QString::fromUtf8("等待连接..."), &dialog));
    dialog.resize(800, 600);
    dialog.show();
    return app.exec();
}
