#include "form/language.h"

#include <QCoreApplication>
#include <QTranslator>

namespace {

// "zh_CN", "zh-Hans-CN" and "zh" are all Chinese; "zhx" is not.
bool isLanguage(const QString &name, QLatin1String code)
{
    return name.compare(code, Qt::CaseInsensitive) == 0
        || (name.size() > code.size() && name.startsWith(code, Qt::CaseInsensitive)
            && (name.at(code.size()) == QLatin1Char('_')
                || name.at(code.size()) == QLatin1Char('-')));
}

bool isCLocaleName(const QString &name)
{
    // "C", "C.UTF-8", "POSIX"; Qt reports all of them as "C".
    return name.compare(QLatin1String("C"), Qt::CaseInsensitive) == 0
        || name.startsWith(QLatin1String("C."), Qt::CaseInsensitive)
        || name.compare(QLatin1String("POSIX"), Qt::CaseInsensitive) == 0;
}

} // namespace

UiLanguage languageForUiLanguages(const QStringList &uiLanguages)
{
    for (const QString &name : uiLanguages) {
        if (isLanguage(name, QLatin1String("zh")) || isCLocaleName(name))
            return UiLanguage::Chinese;
        if (isLanguage(name, QLatin1String("en")))
            return UiLanguage::English;
    }
    return uiLanguages.isEmpty() ? UiLanguage::Chinese : UiLanguage::English;
}

std::optional<UiLanguage> parseLanguageName(const QString &name)
{
    if (isLanguage(name, QLatin1String("zh")))
        return UiLanguage::Chinese;
    if (isLanguage(name, QLatin1String("en")))
        return UiLanguage::English;
    return std::nullopt;
}

bool isCLocale(const QStringList &uiLanguages)
{
    return uiLanguages.isEmpty() || isCLocaleName(uiLanguages.constFirst());
}

bool installTranslators(QCoreApplication *app, UiLanguage language, bool toolkitTexts)
{
    if (language == UiLanguage::Chinese && !toolkitTexts)
        return true; // the texts in the code are the Chinese ones
    auto *translator = new QTranslator(app);
    const QString catalogue = language == UiLanguage::English ? QStringLiteral(":/qm/bmstool_en.qm")
                                                              : QStringLiteral(":/qm/qt_zh_CN.qm");
    if (!translator->load(catalogue)) {
        delete translator;
        return false;
    }
    return QCoreApplication::installTranslator(translator);
}
