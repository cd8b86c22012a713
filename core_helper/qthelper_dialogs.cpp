/*
 * Shows modal message boxes and file dialogs and hands the user's choice back. The message
 * functions end in execMessageBox(), which returns the pressed button. The path choosers create a
 * QFileDialog on the stack, pass it through initDialog() for texts, start directory and size, add
 * their own filter or mode, and let getDialogResult() run it and return the path. openFile() asks
 * a question first and, on Yes, gives the file to the desktop.
 */
#include "qthelper.h"

static int execMessageBox(QMessageBox::Icon icon, const QString &title, const QString &text,
                          bool question)
{
    // A plain notice also uses Yes, so the relabelling below serves both kinds of box.
    const QMessageBox::StandardButtons buttons
        = question ? (QMessageBox::Yes | QMessageBox::No) : QMessageBox::Yes;
    QMessageBox box(icon, title, text, buttons, nullptr,
                    Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
    box.button(QMessageBox::Yes)->setText(QStringLiteral("确 定"));
    if (question) {
        // button() returns null for a button that was not added, hence the test for question.
        box.button(QMessageBox::No)->setText(QStringLiteral("取 消"));
    }
    // Closing a question with Esc counts as No, since that is its only button with the No role.
    return box.exec();
}

int QtHelper::showMessageBox(const QString &text, int type, int closeSec, bool exec)
{
    // Stays 0 for notices and unknown types; 0 equals QMessageBox::NoButton, so it cannot be
    // mistaken for Yes.
    int result = 0;
    if (type == 0) {
        showMessageBoxInfo(text, closeSec, exec);
    } else if (type == 1) {
        showMessageBoxError(text, closeSec, exec);
    } else if (type == 2) {
        result = showMessageBoxQuestion(text);
    }
    return result;
}

void QtHelper::showMessageBoxInfo(const QString &text, int closeSec, bool exec)
{
    Q_UNUSED(closeSec)
    Q_UNUSED(exec)
    execMessageBox(QMessageBox::Information, QStringLiteral("提示"), text, false);
}

void QtHelper::showMessageBoxError(const QString &text, int closeSec, bool exec)
{
    Q_UNUSED(closeSec)
    Q_UNUSED(exec)
    execMessageBox(QMessageBox::Critical, QStringLiteral("错误"), text, false);
}

int QtHelper::showMessageBoxQuestion(const QString &text)
{
    return execMessageBox(QMessageBox::Question, QStringLiteral("询问"), text, true);
}

void QtHelper::initDialog(QFileDialog *dialog, const QString &title, const QString &acceptName,
                          const QString &dirName, bool native, int width, int height)
{
    dialog->setWindowTitle(title);
    dialog->setLabelText(QFileDialog::Accept, acceptName);
    dialog->setLabelText(QFileDialog::Reject, QStringLiteral("取消(&C)"));
    dialog->setLabelText(QFileDialog::LookIn, QStringLiteral("查看"));
    dialog->setLabelText(QFileDialog::FileName, QStringLiteral("名称"));
    dialog->setLabelText(QFileDialog::FileType, QStringLiteral("类型"));

    // An empty name leaves the dialog's own start directory in place.
    if (!dirName.isEmpty()) {
        dialog->setDirectory(dirName);
    }
    // Both must be positive: a zero or negative value in either one leaves the size unfixed.
    if (width > 0 && height > 0) {
        dialog->setFixedSize(width, height);
    }
    // Only the toolkit's own dialog shows the labels set above.
    dialog->setOption(QFileDialog::DontUseNativeDialog, !native);
}

QString QtHelper::getDialogResult(QFileDialog *dialog)
{
    if (dialog->exec() != QDialog::Accepted) {
        return QString();
    }

    // value(0) gives an empty string on an empty list, where at(0) would assert.
    QString fileName = dialog->selectedFiles().value(0);
    const QString filter = dialog->selectedNameFilter();
    // A name typed without extension gets the first one of the chosen filter.
    // Only a pattern list in the closing "(...)" is cut apart: the filter's
    // description, or a filter that is only patterns, would be clipped into a
    // made-up extension, and so would a first pattern that is no "*.ext".
    const int open = filter.lastIndexOf(QLatin1Char('('));
    if (!fileName.contains(QLatin1Char('.')) && filter.contains(QLatin1String("*.")) && open >= 0
        && filter.endsWith(QLatin1Char(')'))) {
        // For "Images (*.png *.jpg)" open is 7 and the size is 20, so mid(8, 11) yields "*.png
        // *.jpg".
        const QString patterns = filter.mid(open + 1, filter.size() - open - 2);
        const QString first = patterns.split(QLatin1Char(' ')).first();
        // A "*.*" anywhere in the list accepts names of every kind, so the typed name stays as it
        // is.
        if (!patterns.contains(QLatin1String("*.*")) && first.startsWith(QLatin1String("*."))) {
            // mid(1) drops the star and keeps the dot: with "*.png" first, "photo" becomes
            // "photo.png".
            fileName += first.mid(1);
        }
    }
    return fileName;
}

QString QtHelper::getOpenFileName(const QString &filter, const QString &dirName,
                                  const QString &fileName, bool native, int width, int height)
{
    QFileDialog dialog;
    initDialog(&dialog, QStringLiteral("打开文件"), QStringLiteral("选择(&S)"), dirName, native,
               width, height);
    if (!filter.isEmpty()) {
        dialog.setNameFilter(filter);
    }
    dialog.selectFile(fileName);
    return getDialogResult(&dialog);
}

QString QtHelper::getSaveFileName(const QString &filter, const QString &dirName,
                                  const QString &fileName, bool native, int width, int height)
{
    QFileDialog dialog;
    initDialog(&dialog, QStringLiteral("保存文件"), QStringLiteral("保存(&S)"), dirName, native,
               width, height);
    if (!filter.isEmpty()) {
        dialog.setNameFilter(filter);
    }
    dialog.selectFile(fileName);
    dialog.setWindowModality(Qt::WindowModal);
    // Adds to the current flags; passing the hint alone would drop the dialog's window type.
    dialog.setWindowFlags(dialog.windowFlags() | Qt::WindowStaysOnTopHint);
    return getDialogResult(&dialog);
}

QString QtHelper::getExistingDirectory(const QString &dirName, bool native, int width, int height)
{
    QFileDialog dialog;
    initDialog(&dialog, QStringLiteral("选择目录"), QStringLiteral("选择(&S)"), dirName, native,
               width, height);
    // In the default file mode accepting a folder only opens it, so no folder could be chosen.
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    // Makes the dialog's file model read-only, so folders cannot be created or renamed from it.
    dialog.setOption(QFileDialog::ReadOnly);
    return getDialogResult(&dialog);
}

void QtHelper::openFile(const QString &fileName, const QString &msg)
{
    if (!QFile::exists(fileName)) {
        return;
    }
    // msg is the start of the sentence: "导出" gives "导出成功, 确定现在就打开吗?".
    if (showMessageBoxQuestion(msg + QStringLiteral("成功, 确定现在就打开吗?"))
        != QMessageBox::Yes) {
        return;
    }
    // A URL built from the local name keeps " ", "#", "?" and "%" part of the path.
    QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(fileName).absoluteFilePath()));
}
