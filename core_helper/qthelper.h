#pragma once

#include <QtCore>
#include <QtGui>
#include <QtWidgets>

// Static helpers shared by the program's windows and the utility library.
// Never instantiated.
class QtHelper
{
public:
    // ==== shell: start-up, frameless windows, theme, fonts ====
    // Scale screen rectangles by the screen's device pixel ratio.
    static bool useRatio;
    // When set, windows are centred on this widget instead of on a screen.
    static QWidget *centerBaseForm;

    // Process-wide settings; call before the application object exists.
    static void initMain(bool desktopSettingsAware = true, bool use96Dpi = true,
                         bool logCritical = true);
    // Kept for callers written against Qt 5; Qt 6 sources are always UTF-8.
    static void setCode(bool utf8 = true);

    static void setFramelessForm(QWidget *widgetMain, bool tool = false, bool top = false,
                                 bool menu = true);

    static QList<QRect> getScreenRects(bool available = true, bool full = false);
    static int getScreenIndex();
    // An empty rectangle when the system reports no screen at all.
    static QRect getScreenRect(bool available = true, bool full = false);
    // Top-left corner that centres a form of formSize on base.
    static QPoint getCenterPos(const QRect &base, const QSize &formSize);
    static void setFormInCenter(QWidget *form);

    static QString getStyle(const QString &qssFile);
    static void setStyle(const QString &qssFile);
    static void setStyle();
    static void setFont(int fontSize = 12);
    static QFont addFont(const QString &fontFile, const QString &fontName);
    // ==== end shell ====

    // ==== utility library: geometry, paths, dialogs, system, text, log ====
    // -- geometry --
    // Scale of a screen relative to 96 dpi; index -1 is the screen under the cursor.
    static qreal getScreenRatio(int index = -1, bool devicePixel = false);
    // Centres rect on the screen under the cursor and returns that screen's rectangle.
    static QRect checkCenterRect(QRect &rect, bool available = true);
    static int deskWidth();
    static int deskHeight();
    static QSize deskSize();
    // Centres and shows the form; one that nearly fills the screen is maximised.
    static void showForm(QWidget *form);
    // scaleMode: 0 shrinks a larger picture only, 1 always fits, other values stretch.
    static QRect getCenterRect(const QSize &imageSize, const QRect &widgetRect, int borderWidth = 2,
                               int scaleMode = 0);
    static void getScaledImage(QImage &image, const QSize &widgetSize, int scaleMode = 0,
                               bool fast = true);

    // -- application paths and ini files --
    static QString appName();
    static QString appPath();
    static void getCurrentInfo(char **argv, QString &path, QString &name);
    static QString getIniValue(const QString &fileName, const QString &key);
    static QString getIniValue(char **argv, const QString &key, const QString &dir = QString(),
                               const QString &file = QString());
    // False when the file is empty, unreadable or holds a key without a value.
    static bool checkIniFile(const QString &iniFile);
    // Relative names count from the application directory.
    static void checkPath(const QString &dirName);

    // -- message boxes and file dialogs --
    // Types 0 information, 1 error, 2 question (returns the button pressed).
    static int showMessageBox(const QString &text, int type = 0, int closeSec = 0,
                              bool exec = false);
    static void showMessageBoxInfo(const QString &text, int closeSec = 0, bool exec = false);
    static void showMessageBoxError(const QString &text, int closeSec = 0, bool exec = false);
    static int showMessageBoxQuestion(const QString &text);

    static void initDialog(QFileDialog *dialog, const QString &title, const QString &acceptName,
                           const QString &dirName, bool native, int width, int height);
    // The chosen path, or an empty string when the dialog was not accepted.
    static QString getDialogResult(QFileDialog *dialog);
    static QString getOpenFileName(const QString &filter = QString(),
                                   const QString &dirName = QString(),
                                   const QString &fileName = QString(), bool native = false,
                                   int width = 900, int height = 600);
    static QString getSaveFileName(const QString &filter = QString(),
                                   const QString &dirName = QString(),
                                   const QString &fileName = QString(), bool native = false,
                                   int width = 900, int height = 600);
    static QString getExistingDirectory(const QString &dirName = QString(), bool native = false,
                                        int width = 900, int height = 600);
    // Offers to open a file that was just written.
    static void openFile(const QString &fileName, const QString &msg);

    // -- system and process utilities --
    // Standard output of the command, on one line.
    static QString doCmd(const QString &program, const QStringList &arguments, int timeout = 1000);
    static bool isVideoCardEnable();
    static bool isVirtualSystem();
    // Call before the application object exists.
    static void initOpenGL(quint8 type = 0, bool checkCardEnable = false,
                           bool checkVirtualSystem = false);
    // Ends the process when another instance already runs.
    static void checkRun();
    // exec true blocks the thread; false keeps the event loop running meanwhile.
    static void sleep(int msec, bool exec = true);
    static void runWithSystem(bool autoRun = true);
    static void runWithSystem(const QString &fileName, const QString &filePath,
                              bool autoRun = true);
    // Starts path/name unless a task of that name already runs.
    static void start(const QString &path, const QString &name, bool bin = true);
    // Every part must be a plain decimal number, otherwise nothing is run.
    static void setSystemDateTime(const QString &year, const QString &month, const QString &day,
                                  const QString &hour, const QString &min, const QString &sec);
    static QStringList getLocalIPs();
    static void initLocalIPs(QComboBox *cbox, const QString &defaultIP, bool local127 = true);
    static void setTranslator(const QString &qmFile);
    static void initAll(bool utf8 = true, bool style = true, int fontSize = 13);
    static bool checkPermission(const QString &permission);
    static void initAndroidPermission();

    // -- text, number and data utilities --
    static QList<QColor> colors;
    static QString getXorEncryptDecrypt(const QString &value, char key);
    static quint8 getOrCode(const QByteArray &data);
    static quint8 getCheckCode(const QByteArray &data);
    static QString cutString(const QString &text, int len, int left, int right, bool file,
                             const QString &mid = QStringLiteral("..."));
    // Milliseconds as mm:ss; the minutes are not capped.
    static QString getTimeString(qint64 time);
    static QString getTimeString(QElapsedTimer timer);
    static QString getSizeString(quint64 size);
    static QString getUuid();
    static void initRand();
    static float getRandFloat(float min, float max);
    static double getRandValue(int min, int max, bool contansMin = false, bool contansMax = false);
    static QStringList getRandPoint(int count, float mainLng, float mainLat, float dotLng,
                                    float dotLat);
    static int getRangeValue(int oldMin, int oldMax, int oldValue, int newMin, int newMax);
    static QList<QColor> getColorList();
    static QStringList getColorNames();
    static QColor getRandColor();
    static void initTableView(QTableView *tableView, int rowHeight = 25, bool headVisible = false,
                              bool edit = false, bool stretchLast = true);

    // -- message log view --
    static QList<int> msgTypes;
    static QStringList msgKeys;
    static QList<QColor> msgColors;
    static bool replaceCRLF;
    // Adds one time-stamped line; returns it, or an empty string when nothing was added.
    static QString appendMsg(QTextEdit *textEdit, int type, const QString &data, int maxCount,
                             int &currentCount, bool clear = false, bool pause = false);
    // ==== end utility library ====
};
