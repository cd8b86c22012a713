#include "bms/profile.h"

#include "bms/jsontext.h"

#include <cmath>
#include <cstdlib>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <QSet>

namespace bms {

namespace {

    // How a profile value maps onto its wire field.
    enum class Scale {
        Code, // the battery type: a name or a bare code
        Whole, // the same number on the wire
        Tenths, // °C in the file, tenths of a degree on the wire
        Halved, // mAh or mA in the file, units of 2 on the wire
    };

    struct FieldSpec
    {
        ConfigField field;
        const char *key;
        Scale scale;
        const char *unit; // after the number in messages and displays
        qint64 wireLow; // the wire field's own limits, in the file's units (tenths for °C)
        qint64 wireHigh;
    };

    constexpr qint64 U8 = 0xFF;
    constexpr qint64 U16 = 0xFFFF;

    const FieldSpec fieldSpecs[] = {
        {ConfigField::BatteryType, "battery_type", Scale::Code, "", 0, U8},
        {ConfigField::CellCount, "cell_count", Scale::Whole, "cells", 0, U8},
        {ConfigField::CycleCount, "cycle_count", Scale::Whole, "cycles", 0, U16},
        {ConfigField::TempUpper, "temperature_upper_c", Scale::Tenths, "°C", -32768, 32767},
        {ConfigField::TempLower, "temperature_lower_c", Scale::Tenths, "°C", -32768, 32767},
        {ConfigField::DesignCapacity, "design_capacity_mah", Scale::Halved, "mAh", 0, 2 * U16},
        {ConfigField::ChargeMax, "charge_current_max_ma", Scale::Halved, "mA", 0, 2 * U16},
        {ConfigField::DischargeMax, "discharge_current_max_ma", Scale::Halved, "mA", 0, 2 * U16},
        {ConfigField::ChargeCutoff, "charge_cutoff_current_ma", Scale::Halved, "mA", 0, 2 * U16},
        {ConfigField::UnderVoltage, "undervoltage_mv", Scale::Whole, "mV", 0, U16},
        {ConfigField::OverVoltage, "overvoltage_mv", Scale::Whole, "mV", 0, U16},
    };

    struct TypeName
    {
        quint8 code;
        const char *name;
    };
    const TypeName typeNames[] = {{1, "ternary_lithium"}, {2, "lifepo4"}};

    const FieldSpec &fieldInfo(ConfigField field)
    {
        for (const FieldSpec &s : fieldSpecs) {
            if (s.field == field)
                return s;
        }
        Q_UNREACHABLE();
    }

    // The value in the file's steps: the code, the count, tenths of a degree, mAh or mA.
    qint64 userValue(const ConfigRecord &r, ConfigField field)
    {
        switch (field) {
        case ConfigField::BatteryType:
            return r.batteryType;
        case ConfigField::CellCount:
            return r.cellCount;
        case ConfigField::CycleCount:
            return r.cycleCount;
        case ConfigField::TempUpper:
            return r.tempUpperDeci;
        case ConfigField::TempLower:
            return r.tempLowerDeci;
        case ConfigField::DesignCapacity:
            return qint64(r.designCapacity2mAh) * 2;
        case ConfigField::ChargeMax:
            return qint64(r.chargeMax2mA) * 2;
        case ConfigField::DischargeMax:
            return qint64(r.dischargeMax2mA) * 2;
        case ConfigField::ChargeCutoff:
            return qint64(r.chargeCutoff2mA) * 2;
        case ConfigField::UnderVoltage:
            return r.underVoltageMv;
        case ConfigField::OverVoltage:
            return r.overVoltageMv;
        }
        return 0;
    }

    // `value` has passed the wire field's limits and, where halved, is even.
    void setUserValue(ConfigRecord &r, ConfigField field, qint64 value)
    {
        switch (field) {
        case ConfigField::BatteryType:
            r.batteryType = quint8(value);
            break;
        case ConfigField::CellCount:
            r.cellCount = quint8(value);
            break;
        case ConfigField::CycleCount:
            r.cycleCount = quint16(value);
            break;
        case ConfigField::TempUpper:
            r.tempUpperDeci = qint16(value);
            break;
        case ConfigField::TempLower:
            r.tempLowerDeci = qint16(value);
            break;
        case ConfigField::DesignCapacity:
            r.designCapacity2mAh = quint16(value / 2);
            break;
        case ConfigField::ChargeMax:
            r.chargeMax2mA = quint16(value / 2);
            break;
        case ConfigField::DischargeMax:
            r.dischargeMax2mA = quint16(value / 2);
            break;
        case ConfigField::ChargeCutoff:
            r.chargeCutoff2mA = quint16(value / 2);
            break;
        case ConfigField::UnderVoltage:
            r.underVoltageMv = quint16(value);
            break;
        case ConfigField::OverVoltage:
            r.overVoltageMv = quint16(value);
            break;
        }
    }

    // Tenths as the shortest decimal: 605 "60.5", 600 "60", -205 "-20.5".
    QString tenthsText(qint64 tenths)
    {
        const qint64 whole = tenths / 10;
        const qint64 tenth = std::abs(tenths % 10);
        QString text = (tenths < 0 && whole == 0) ? QStringLiteral("-0") : QString::number(whole);
        if (tenth != 0)
            text += QLatin1Char('.') + QString::number(tenth);
        return text;
    }

    QString numberText(const FieldSpec &s, qint64 value)
    {
        return s.scale == Scale::Tenths ? tenthsText(value) : QString::number(value);
    }

    QString withUnit(const FieldSpec &s, qint64 value)
    {
        const QString number = numberText(s, value);
        QString unit = QString::fromUtf8(s.unit);
        // A count of one: "1 cell", "1 cycle".
        if (value == 1 && s.scale == Scale::Whole && unit.endsWith(QLatin1Char('s')))
            unit.chop(1);
        return unit.isEmpty() ? number : number + QLatin1Char(' ') + unit;
    }

    class ProfileReader
    {
    public:
        ProfileReader(ProfileUse use, ProfileRead &result) : m_use(use), m_result(result) { }

        void read(const QByteArray &text)
        {
            if (text.trimmed().isEmpty()) {
                problem(QStringLiteral("the file is empty; a profile is what bmsctl config get "
                                       "writes"));
                return;
            }
            QJsonParseError parseError;
            const QJsonDocument document = QJsonDocument::fromJson(text, &parseError);
            if (parseError.error != QJsonParseError::NoError) {
                int line = 1, column = 1;
                for (int i = 0; i < parseError.offset && i < text.size(); ++i) {
                    if (text[i] == '\n') {
                        ++line;
                        column = 1;
                    } else {
                        ++column;
                    }
                }
                problem(QStringLiteral("not valid JSON: %1 at line %2, column %3")
                            .arg(parseError.errorString())
                            .arg(line)
                            .arg(column));
                return;
            }
            if (!document.isObject()) {
                problem(QStringLiteral("expected a JSON object with \"format\": \"%1\"")
                            .arg(QLatin1String(ProfileFormat)));
                return;
            }
            readTop(document.object());
        }

    private:
        void problem(const QString &text) { m_result.problems.append(text); }

        void readTop(const QJsonObject &top)
        {
            // Another format or version gives the rest of the file a meaning we do not know:
            // its other keys are not worth a line each.
            const QJsonValue format = top.value(QLatin1String("format"));
            if (format.isUndefined())
                problem(QStringLiteral("missing key format (\"format\": \"%1\")")
                            .arg(QLatin1String(ProfileFormat)));
            else if (format.toString() != QLatin1String(ProfileFormat))
                problem(QStringLiteral("format is %1, expected \"%2\"")
                            .arg(QString::fromUtf8(encode(format)), QLatin1String(ProfileFormat)));
            const QJsonValue version = top.value(QLatin1String("version"));
            if (version.isUndefined())
                problem(
                    QStringLiteral("missing key version (\"version\": %1)").arg(ProfileVersion));
            else if (!version.isDouble() || version.toDouble() != ProfileVersion)
                problem(QStringLiteral("version %1 is not supported; this bmsctl reads version "
                                       "%2")
                            .arg(QString::fromUtf8(encode(version)))
                            .arg(ProfileVersion));
            if (!m_result.problems.isEmpty())
                return;

            static const QSet<QString> known
                = {QStringLiteral("format"), QStringLiteral("version"), QStringLiteral("saved_at"),
                   QStringLiteral("source"), QStringLiteral("backup"),  QStringLiteral("config")};
            const QJsonValue savedAt = top.value(QLatin1String("saved_at"));
            if (!savedAt.isUndefined() && !savedAt.isString())
                problem(QStringLiteral("saved_at: expected a string, found %1")
                            .arg(jsonTypeName(savedAt)));
            m_result.profile.savedAt = savedAt.toString();
            readSource(top.value(QLatin1String("source")));
            // Before the config: a backup's values are held to the wire alone.
            const QJsonValue backup = top.value(QLatin1String("backup"));
            if (!backup.isUndefined() && !backup.isBool())
                problem(QStringLiteral("backup: expected true or false, found %1")
                            .arg(jsonTypeName(backup)));
            m_result.profile.backup = backup.toBool();

            const QJsonValue config = top.value(QLatin1String("config"));
            if (config.isUndefined())
                problem(QStringLiteral("missing key config"));
            else if (!config.isObject())
                problem(QStringLiteral("config: expected an object, found %1")
                            .arg(jsonTypeName(config)));
            else
                readConfig(config.toObject());

            for (auto it = top.begin(); it != top.end(); ++it) {
                if (!known.contains(it.key()))
                    problem(QStringLiteral("unknown key %1").arg(it.key()));
            }
        }

        void readSource(const QJsonValue &source)
        {
            if (source.isUndefined())
                return;
            if (!source.isObject()) {
                problem(QStringLiteral("source: expected an object, found %1")
                            .arg(jsonTypeName(source)));
                return;
            }
            const QJsonObject object = source.toObject();
            for (auto it = object.begin(); it != object.end(); ++it) {
                QString *target = nullptr;
                if (it.key() == QLatin1String("port"))
                    target = &m_result.profile.source.port;
                else if (it.key() == QLatin1String("usb_serial"))
                    target = &m_result.profile.source.usbSerial;
                if (!target) {
                    problem(QStringLiteral("unknown key source.%1").arg(it.key()));
                } else if (!it.value().isString()) {
                    problem(QStringLiteral("source.%1: expected a string, found %2")
                                .arg(it.key(), jsonTypeName(it.value())));
                } else {
                    *target = it.value().toString();
                }
            }
        }

        void readConfig(const QJsonObject &config)
        {
            QSet<QString> known;
            bool typeKnown = false;
            for (const FieldSpec &s : fieldSpecs) {
                const QString key = QLatin1String(s.key);
                known.insert(key);
                const QJsonValue value = config.value(key);
                if (value.isUndefined()) {
                    problem(QStringLiteral("missing key config.%1").arg(key));
                    continue;
                }
                // The over-voltage range follows the type, which comes first in the table.
                const quint8 type = typeKnown ? m_result.profile.config.batteryType : quint8(0);
                qint64 number = 0;
                if (!readValue(s, value, type, number))
                    continue;
                if (m_use == ProfileUse::Write && !inWriteRange(s, number, type))
                    continue;
                setUserValue(m_result.profile.config, s.field, number);
                if (s.field == ConfigField::BatteryType)
                    typeKnown = true;
            }
            for (auto it = config.begin(); it != config.end(); ++it) {
                if (!known.contains(it.key()))
                    problem(QStringLiteral("unknown key config.%1").arg(it.key()));
            }
        }

        QString where(const FieldSpec &s) const
        {
            return QStringLiteral("config.") + QLatin1String(s.key);
        }

        // Ranges held to the parameter page's: a profile to write that is not a backup.
        bool pageRanges() const { return m_use == ProfileUse::Write && !m_result.profile.backup; }

        // The value in the file's steps if the wire can carry it exactly.
        bool readValue(const FieldSpec &s, const QJsonValue &value, quint8 batteryType,
                       qint64 &number)
        {
            if (s.scale == Scale::Code && value.isString()) {
                for (const TypeName &t : typeNames) {
                    if (value.toString() == QLatin1String(t.name)) {
                        number = t.code;
                        return true;
                    }
                }
                problem(QStringLiteral("%1: unknown battery type \"%2\"; expected "
                                       "\"ternary_lithium\", \"lifepo4\" or a type code")
                            .arg(where(s), value.toString()));
                return false;
            }
            if (!value.isDouble()) {
                problem(QStringLiteral("%1: expected %2, found %3")
                            .arg(where(s),
                                 s.scale == Scale::Code
                                     ? QStringLiteral("\"ternary_lithium\", \"lifepo4\" or a "
                                                      "type code")
                                     : QStringLiteral("a number"),
                                 jsonTypeName(value)));
                return false;
            }
            const double given = value.toDouble();
            const double steps = s.scale == Scale::Tenths ? given * 10 : given;
            const auto outOfWire = [&] {
                // Past the wire is past the page's range too, and that range is the one to
                // keep to.
                WriteRange range;
                if (pageRanges() && writeRange(s.field, batteryType, range))
                    problem(rangeProblem(s, shortest(given), batteryType, range));
                else
                    problem(QStringLiteral("%1: %2 does not fit the BMS's field (%3 to %4)")
                                .arg(where(s), shortest(given), numberText(s, s.wireLow),
                                     withUnit(s, s.wireHigh)));
                return false;
            };
            if (!std::isfinite(steps) || steps < double(s.wireLow) - 1
                || steps > double(s.wireHigh) + 1)
                return outOfWire();
            number = qint64(std::llround(steps));
            if (s.scale == Scale::Tenths) {
                // Division is correctly rounded: a value with one decimal comes back exactly as
                // the file's number was read.
                if (double(number) / 10 != given) {
                    problem(QStringLiteral("%1: %2 has more than one decimal; the BMS keeps "
                                           "tenths of a degree")
                                .arg(where(s), shortest(given)));
                    return false;
                }
            } else if (double(number) != given) {
                problem(
                    QStringLiteral("%1: %2 is not a whole number").arg(where(s), shortest(given)));
                return false;
            }
            if (number < s.wireLow || number > s.wireHigh)
                return outOfWire();
            if (s.scale == Scale::Halved && number % 2 != 0) {
                problem(QStringLiteral("%1: %2 is odd; the BMS keeps %3 in steps of 2 and would "
                                       "store %4")
                            .arg(where(s), QString::number(number), QLatin1String(s.unit),
                                 QString::number(number - 1)));
                return false;
            }
            return true;
        }

        // A backup keeps a value outside the page's range, listed for the confirmation.
        bool inWriteRange(const FieldSpec &s, qint64 number, quint8 batteryType)
        {
            WriteRange range;
            if (!writeRange(s.field, batteryType, range))
                return true;
            if (number >= range.low && number <= range.high)
                return true;
            if (m_result.profile.backup) {
                m_result.outsideWriteRanges.append(
                    s.field == ConfigField::BatteryType
                        ? QStringLiteral("%1: type %2 is not one the parameter page writes "
                                         "(\"ternary_lithium\" or \"lifepo4\")")
                              .arg(where(s))
                              .arg(number)
                        : QStringLiteral("%1: %2 is outside the write range%3")
                              .arg(where(s), numberText(s, number),
                                   rangeText(s, batteryType, range)));
                return true;
            }
            problem(rangeProblem(s, numberText(s, number), batteryType, range));
            return false;
        }

        // " (4000 to 4450 mV)", or " for ternary_lithium (4000 to 4450 mV)" where the range
        // follows the type.
        static QString rangeText(const FieldSpec &s, quint8 batteryType, const WriteRange &range)
        {
            const QString span = QStringLiteral(" (%1 to %2)")
                                     .arg(numberText(s, range.low), withUnit(s, range.high));
            return s.field == ConfigField::OverVoltage
                ? QStringLiteral(" for %1").arg(batteryTypeName(batteryType)) + span
                : span;
        }

        QString rangeProblem(const FieldSpec &s, const QString &value, quint8 batteryType,
                             const WriteRange &range) const
        {
            if (s.field == ConfigField::BatteryType)
                return QStringLiteral("%1: type %2 cannot be written; the BMS takes "
                                      "\"ternary_lithium\" (1) or \"lifepo4\" (2)")
                    .arg(where(s), value);
            return QStringLiteral("%1: %2 is out of range%3")
                .arg(where(s), value, rangeText(s, batteryType, range));
        }

        static QByteArray encode(const QJsonValue &value)
        {
            // QJsonDocument takes arrays and objects only.
            QByteArray text = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
            return text.mid(1, text.size() - 2);
        }

        ProfileUse m_use;
        ProfileRead &m_result;
    };

    QByteArray jsonString(const QString &text)
    {
        QByteArray encoded = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
        return encoded.mid(1, encoded.size() - 2);
    }

    bool typeHasName(quint8 type)
    {
        for (const TypeName &t : typeNames) {
            if (t.code == type)
                return true;
        }
        return false;
    }

    // A named type is a JSON string, everything else a JSON number.
    QByteArray jsonValueText(const ConfigRecord &record, const FieldSpec &s)
    {
        const QString value = profileValue(record, s.field);
        if (s.scale == Scale::Code && typeHasName(record.batteryType))
            return jsonString(value);
        return value.toUtf8();
    }

} // namespace

ProfileRead readProfile(const QByteArray &text, ProfileUse use)
{
    ProfileRead result;
    ProfileReader(use, result).read(text);
    if (!result.ok())
        result.profile = Profile();
    return result;
}

QByteArray profileJson(const Profile &profile)
{
    QByteArray text = "{\n";
    text += "  \"format\": " + jsonString(QLatin1String(ProfileFormat)) + ",\n";
    text += "  \"version\": " + QByteArray::number(ProfileVersion) + ",\n";
    if (profile.backup)
        text += "  \"backup\": true,\n";
    text += "  \"saved_at\": " + jsonString(profile.savedAt) + ",\n";
    text += "  \"source\": {\"port\": " + jsonString(profile.source.port)
        + ", \"usb_serial\": " + jsonString(profile.source.usbSerial) + "},\n";
    text += "  \"config\": {\n";
    for (const FieldSpec &s : fieldSpecs) {
        text += "    " + jsonString(QLatin1String(s.key)) + ": " + jsonValueText(profile.config, s);
        text += &s == std::end(fieldSpecs) - 1 ? "\n" : ",\n";
    }
    text += "  }\n}\n";
    return text;
}

QByteArray configJson(const ConfigRecord &record)
{
    QByteArray text = "{";
    for (const FieldSpec &s : fieldSpecs) {
        if (&s != fieldSpecs)
            text += ", ";
        text += jsonString(QLatin1String(s.key)) + ": " + jsonValueText(record, s);
    }
    return text + "}";
}

const char *profileKey(ConfigField field)
{
    return fieldInfo(field).key;
}

QString batteryTypeName(quint8 type)
{
    for (const TypeName &t : typeNames) {
        if (t.code == type)
            return QLatin1String(t.name);
    }
    return QString::number(type);
}

QString profileValue(const ConfigRecord &record, ConfigField field)
{
    if (field == ConfigField::BatteryType)
        return batteryTypeName(record.batteryType);
    return numberText(fieldInfo(field), userValue(record, field));
}

QString displayValue(const ConfigRecord &record, ConfigField field)
{
    if (field == ConfigField::BatteryType)
        return batteryTypeName(record.batteryType);
    return withUnit(fieldInfo(field), userValue(record, field));
}

QList<ConfigField> differingFields(const ConfigRecord &a, const ConfigRecord &b)
{
    QList<ConfigField> fields;
    for (const FieldSpec &s : fieldSpecs) {
        if (userValue(a, s.field) != userValue(b, s.field))
            fields.append(s.field);
    }
    return fields;
}

} // namespace bms
