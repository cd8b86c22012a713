#pragma once

#include <optional>

#include <QStringList>

class QCoreApplication;

// The window speaks Chinese, as it always has, or English. Chinese needs no catalogue of ours:
// the texts in the code are the Chinese ones.
enum class UiLanguage { Chinese, English };

// The language for the desktop's list of UI languages, most wanted first (as
// QLocale::system().uiLanguages() gives them from LANGUAGE, LC_ALL, LC_MESSAGES and LANG).
// Like gettext, the first entry the window can speak decides: Chinese of any region gives
// Chinese, English gives English, and the C or POSIX locale gives Chinese as it always did.
// A list of languages the window does not speak gives English.
UiLanguage languageForUiLanguages(const QStringList &uiLanguages);

// The value of --language: "zh" or "en", and their region forms (zh_CN, zh-TW, en_GB).
std::optional<UiLanguage> parseLanguageName(const QString &name);

// True when the desktop names no language at all: the C or POSIX locale. The window is Chinese
// there, and the toolkit's own texts stay as they are built (English), as they always were.
bool isCLocale(const QStringList &uiLanguages);

// Installs the catalogues of `language` into the application: the window's English catalogue
// for English; for Chinese, unless `toolkitTexts` is false, the toolkit's own Chinese catalogue
// (its built-in texts, such as the buttons of a message box and the menu of a text box, are
// English by themselves). The translators are children of the application. False when a
// catalogue did not load.
bool installTranslators(QCoreApplication *app, UiLanguage language, bool toolkitTexts = true);
