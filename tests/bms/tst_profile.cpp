// The profile file: what it reads, what it refuses and why, and that its write ranges are the
// parameter page's own.

#include "bms/profile.h"
#include "bms/protocol.h"
#include "workedexamples.h"

#include <QRegularExpression>
#include <QTest>

Q_DECLARE_METATYPE(bms::ProfileUse)
Q_DECLARE_METATYPE(bms::ConfigRecord)

using namespace bms;

namespace {

// The worked profile with one config value's text replaced; an empty `value` drops the key.
QByteArray withValue(const QString &key, const QString &value)
{
    QString text = QString::fromUtf8(WorkedProfile);
    if (value.isEmpty()) {
        text.remove(QRegularExpression(",\\s*\"" + key + "\": [^,}]+"));
    } else {
        const QRegularExpression member("\"" + key + "\": [^,}]+");
        Q_ASSERT(member.match(text).hasMatch());
        text.replace(member, "\"" + key + "\": " + value);
    }
    return text.toUtf8();
}

} // namespace

class TestProfile : public QObject
{
    Q_OBJECT

private slots:
    void workedProfileBuildsTheWorkedWrite();
    void savedProfileReadsBackToTheSameRecord_data();
    void savedProfileReadsBackToTheSameRecord();
    void savedProfileIsReadableText();
    void badProfiles_data();
    void badProfiles();
    void everyProblemIsListedInRecordOrder();
    void writeRangesAreTheParameterPages_data();
    void writeRangesAreTheParameterPages();
    void backupsAreHeldToTheWireAlone_data();
    void backupsAreHeldToTheWireAlone();
    void displayAndDifferences();
};

void TestProfile::workedProfileBuildsTheWorkedWrite()
{
    const ProfileRead read = readProfile(WorkedProfile, ProfileUse::Write);
    QCOMPARE(read.problems, QStringList());
    QCOMPARE(read.profile.source.port, QString("/dev/ttyUSB0"));
    QCOMPARE(read.profile.source.usbSerial, QString("A1B2"));
    QCOMPARE(read.profile.savedAt, QString("2026-12-21T12:00:00+01:00"));
    QCOMPARE(buildConfigFrame(read.profile.config, FunctionWrite, RegisterWrite),
             hex(WorkedParamWrite));
}

void TestProfile::savedProfileReadsBackToTheSameRecord_data()
{
    QTest::addColumn<QByteArray>("record"); // bytes 6..25
    const QByteArray worked = hex(WorkedParamWrite).mid(6, 20);
    QTest::newRow("worked write") << worked;
    QByteArray tenths = worked;
    tenths.replace(4, 4, hex("02 5D FF 33")); // 60.5 and -20.5 °C
    QTest::newRow("half degrees") << tenths;
    QByteArray lifepo4 = worked;
    lifepo4.replace(0, 1, hex("02"));
    QTest::newRow("lifepo4") << lifepo4;
    // What a device may report and a profile must still carry, if not write.
    QTest::newRow("unnamed type, widest fields")
        << hex("07 00 FF FF 7F FF 80 00 FF FF FF FF FF FF FF FF FF FF FF FF");
    QTest::newRow("a tenth below zero") << hex("01 04 00 00 00 01 FF FF 00 00 00 00 00 00 00 00 "
                                               "00 00 00 00");
}

void TestProfile::savedProfileReadsBackToTheSameRecord()
{
    QFETCH(QByteArray, record);
    const QByteArray frame = hex("FE EF 17 33 03 04") + record;
    Profile saved;
    saved.savedAt = "2026-12-21T12:00:00.000+01:00";
    saved.source = {"/dev/pts/3", "serial \"7\""};
    saved.config = decodeConfig(reinterpret_cast<const quint8 *>(frame.constData()));

    const ProfileRead read = readProfile(profileJson(saved), ProfileUse::Compare);
    QCOMPARE(read.problems, QStringList());
    QVERIFY(read.profile.config == saved.config);
    QCOMPARE(read.profile.savedAt, saved.savedAt);
    QCOMPARE(read.profile.source.usbSerial, saved.source.usbSerial);
}

void TestProfile::savedProfileIsReadableText()
{
    Profile saved;
    saved.savedAt = "2026-12-21T12:00:00.000+01:00";
    saved.source = {"/dev/ttyUSB0", "A1B2"};
    saved.config = workedRecord();
    saved.config.tempUpperDeci = 605;
    saved.config.tempLowerDeci = -5;
    QCOMPARE(profileJson(saved), QByteArray(R"({
  "format": "bmstool-config",
  "version": 1,
  "saved_at": "2026-12-21T12:00:00.000+01:00",
  "source": {"port": "/dev/ttyUSB0", "usb_serial": "A1B2"},
  "config": {
    "battery_type": "ternary_lithium",
    "cell_count": 4,
    "cycle_count": 1000,
    "temperature_upper_c": 60.5,
    "temperature_lower_c": -0.5,
    "design_capacity_mah": 20000,
    "charge_current_max_ma": 10000,
    "discharge_current_max_ma": 20000,
    "charge_cutoff_current_ma": 500,
    "undervoltage_mv": 2800,
    "overvoltage_mv": 4200
  }
}
)"));
    saved.config.batteryType = 9;
    QCOMPARE(configJson(saved.config),
             QByteArray(R"({"battery_type": 9, "cell_count": 4, "cycle_count": 1000, )"
                        R"("temperature_upper_c": 60.5, "temperature_lower_c": -0.5, )"
                        R"("design_capacity_mah": 20000, "charge_current_max_ma": 10000, )"
                        R"("discharge_current_max_ma": 20000, "charge_cutoff_current_ma": 500, )"
                        R"("undervoltage_mv": 2800, "overvoltage_mv": 4200})"));
}

void TestProfile::badProfiles_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<ProfileUse>("use");
    QTest::addColumn<QStringList>("problems");

    const ProfileUse write = ProfileUse::Write;
    QTest::newRow("malformed JSON")
        << QByteArray("{\"format\": \"bmstool-config\",\n \"version\": 1,,}") << write
        << QStringList{"not valid JSON: unterminated object at line 2, column 16"};
    QTest::newRow("empty file") << QByteArray(" \n") << write
                                << QStringList{"the file is empty; a profile is what bmsctl "
                                               "config get writes"};
    QTest::newRow("a list, not an object")
        << QByteArray("[1]") << write
        << QStringList{"expected a JSON object with \"format\": \"bmstool-config\""};
    QTest::newRow("another format")
        << QByteArray(WorkedProfile).replace("bmstool-config", "other") << write
        << QStringList{"format is \"other\", expected \"bmstool-config\""};
    QTest::newRow("version 2")
        << QByteArray(WorkedProfile).replace("\"version\": 1", "\"version\": 2") << write
        << QStringList{"version 2 is not supported; this bmsctl reads "
                       "version 1"};
    QTest::newRow("no format, no version")
        << QByteArray("{\"config\": {}}") << write
        << QStringList{"missing key format (\"format\": \"bmstool-config\")",
                       "missing key version (\"version\": 1)"};
    QTest::newRow("unknown key") << withValue("cycle_count", "1000, \"cycles\": 3") << write
                                 << QStringList{"unknown key config.cycles"};
    QTest::newRow("unknown key at the top")
        << QByteArray(WorkedProfile).replace("\"version\": 1", "\"version\": 1, \"note\": \"x\"")
        << write << QStringList{"unknown key note"};
    QTest::newRow("missing key") << withValue("overvoltage_mv", "") << write
                                 << QStringList{"missing key config.overvoltage_mv"};
    QTest::newRow("string where a number belongs")
        << withValue("design_capacity_mah", "\"20000\"") << write
        << QStringList{"config.design_capacity_mah: expected a number, found a string"};
    QTest::newRow("null where a number belongs")
        << withValue("cell_count", "null") << ProfileUse::Compare
        << QStringList{"config.cell_count: expected a number, found null"};
    QTest::newRow("port must be text")
        << QByteArray(WorkedProfile).replace("\"/dev/ttyUSB0\"", "0") << write
        << QStringList{"source.port: expected a string, found a number"};
    QTest::newRow("4451 mV for type 1")
        << withValue("overvoltage_mv", "4451") << write
        << QStringList{"config.overvoltage_mv: 4451 is out of range for ternary_lithium (4000 "
                       "to 4450 mV)"};
    QTest::newRow("3751 mV for type 2")
        << withValue("overvoltage_mv", "3751").replace("\"ternary_lithium\"", "\"lifepo4\"")
        << write
        << QStringList{"config.overvoltage_mv: 3751 is out of range for lifepo4 (3500 to 3750 "
                       "mV)"};
    QTest::newRow("20001 mAh")
        << withValue("design_capacity_mah", "20001") << write
        << QStringList{"config.design_capacity_mah: 20001 is odd; the BMS keeps mAh in steps "
                       "of 2 and would store 20000"};
    QTest::newRow("odd mA, even for comparing")
        << withValue("charge_cutoff_current_ma", "501") << ProfileUse::Compare
        << QStringList{"config.charge_cutoff_current_ma: 501 is odd; the BMS keeps mA in steps "
                       "of 2 and would store 500"};
    QTest::newRow("62002 mAh")
        << withValue("design_capacity_mah", "62002") << write
        << QStringList{"config.design_capacity_mah: 62002 is out of range (0 to 62000 mAh)"};
    QTest::newRow("-41 °C") << withValue("temperature_lower_c", "-41") << write
                            << QStringList{"config.temperature_lower_c: -41 is out of range (-40 "
                                           "to 0 °C)"};
    QTest::newRow("60.55 °C")
        << withValue("temperature_upper_c", "60.55") << write
        << QStringList{"config.temperature_upper_c: 60.55 has more than one decimal; the BMS "
                       "keeps tenths of a degree"};
    QTest::newRow("battery type 3")
        << withValue("battery_type", "3") << write
        << QStringList{"config.battery_type: type 3 cannot be written; the BMS takes "
                       "\"ternary_lithium\" (1) or \"lifepo4\" (2)"};
    QTest::newRow("unknown type name")
        << withValue("battery_type", "\"lead\"") << ProfileUse::Compare
        << QStringList{"config.battery_type: unknown battery type \"lead\"; expected "
                       "\"ternary_lithium\", \"lifepo4\" or a type code"};
    QTest::newRow("half a cycle") << withValue("cycle_count", "1000.5") << ProfileUse::Compare
                                  << QStringList{"config.cycle_count: 1000.5 is not a whole "
                                                 "number"};
    QTest::newRow("beyond the wire even when comparing")
        << withValue("cycle_count", "65536") << ProfileUse::Compare
        << QStringList{"config.cycle_count: 65536 does not fit the BMS's field (0 to 65535 "
                       "cycles)"};
    QTest::newRow("a huge number") << withValue("undervoltage_mv", "1e300") << ProfileUse::Compare
                                   << QStringList{"config.undervoltage_mv: 1e+300 does not fit "
                                                  "the BMS's field (0 to 65535 mV)"};
    QTest::newRow("below the wire even when comparing")
        << withValue("cycle_count", "-1") << ProfileUse::Compare
        << QStringList{"config.cycle_count: -1 does not fit the BMS's field (0 to 65535 "
                       "cycles)"};
    QTest::newRow("far below the wire")
        << withValue("temperature_lower_c", "-1e300") << ProfileUse::Compare
        << QStringList{"config.temperature_lower_c: -1e+300 does "
                       "not fit the BMS's field (-3276.8 to "
                       "3276.7 °C)"};
    // A write is held to the page's range, so that is the one a message quotes.
    QTest::newRow("past the wire in a write")
        << withValue("cycle_count", "65536") << write
        << QStringList{"config.cycle_count: 65536 is out of range (0 to 5000 cycles)"};
    QTest::newRow("below the wire in a write")
        << withValue("undervoltage_mv", "-1") << write
        << QStringList{"config.undervoltage_mv: -1 is out of range (2000 to 3200 mV)"};
    QTest::newRow("a type past the wire in a write")
        << withValue("battery_type", "256") << write
        << QStringList{"config.battery_type: type 256 cannot be written; the BMS takes "
                       "\"ternary_lithium\" (1) or \"lifepo4\" (2)"};
    QTest::newRow("a backup is still held to the wire")
        << withValue("cycle_count", "65536")
               .replace("\"version\": 1",
                        "\"version\": 1, "
                        "\"backup\": true")
        << write
        << QStringList{"config.cycle_count: 65536 does not fit the BMS's field (0 to 65535 "
                       "cycles)"};
    QTest::newRow("backup must be true or false")
        << QByteArray(WorkedProfile).replace("\"version\": 1", "\"version\": 1, \"backup\": 1")
        << write << QStringList{"backup: expected true or false, found a number"};
}

void TestProfile::badProfiles()
{
    QFETCH(QByteArray, text);
    QFETCH(ProfileUse, use);
    QFETCH(QStringList, problems);
    const ProfileRead read = readProfile(text, use);
    QCOMPARE(read.problems, problems);
    QVERIFY(!read.ok());
}

void TestProfile::everyProblemIsListedInRecordOrder()
{
    QByteArray text = withValue("overvoltage_mv", "5000");
    text = QString::fromUtf8(text)
               .replace("\"cycle_count\": 1000", "\"cycle_count\": \"many\"")
               .replace("\"temperature_upper_c\": 60", "\"temperature_upper_c\": 80")
               .replace("\"undervoltage_mv\": 2800, ", "")
               .toUtf8();
    QCOMPARE(readProfile(text, ProfileUse::Write).problems,
             QStringList({"config.cycle_count: expected a number, found a string",
                          "config.temperature_upper_c: 80 is out of range (55 to 75 °C)",
                          "missing key config.undervoltage_mv",
                          "config.overvoltage_mv: 5000 is out of range for ternary_lithium "
                          "(4000 to 4450 mV)"}));
    // Out of the window's ranges, but what the wire carries: fine for a comparison.
    QCOMPARE(readProfile(withValue("overvoltage_mv", "5000"), ProfileUse::Compare).problems,
             QStringList());
}

void TestProfile::writeRangesAreTheParameterPages_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("type");

    const struct
    {
        const char *key;
        int low, high;
    } edges[] = {
        {"cell_count", 1, 4},
        {"cycle_count", 0, 5000},
        {"temperature_upper_c", 55, 75},
        {"temperature_lower_c", -40, 0},
        {"design_capacity_mah", 0, 62000},
        {"charge_current_max_ma", 100, 50000},
        {"discharge_current_max_ma", 100, 50000},
        {"charge_cutoff_current_ma", 0, 5000},
        {"undervoltage_mv", 2000, 3200},
    };
    // One step past each end: 1 for counts and degrees, 2 for the halved fields.
    for (const auto &e : edges) {
        const int step = QString(e.key).endsWith("_ma") || QString(e.key).endsWith("_mah") ? 2 : 1;
        for (int value : {e.low - step, e.low, e.high, e.high + step})
            QTest::addRow("%s %d", e.key, value) << e.key << value << 1;
    }
    for (int value : {3999, 4000, 4450, 4451, 3500, 3750})
        QTest::addRow("overvoltage_mv %d for type 1", value) << "overvoltage_mv" << value << 1;
    for (int value : {3499, 3500, 3750, 3751, 4200})
        QTest::addRow("overvoltage_mv %d for type 2", value) << "overvoltage_mv" << value << 2;
}

// The profile accepts a value exactly when the parameter page would send it.
void TestProfile::writeRangesAreTheParameterPages()
{
    QFETCH(QString, key);
    QFETCH(int, value);
    QFETCH(int, type);

    QByteArray text = withValue(key, QString::number(value));
    ParamPageInput page = workedPageInput();
    page.batTypeIndex = type;
    if (type == 2) {
        text.replace("\"ternary_lithium\"", "\"lifepo4\"");
        if (key != "overvoltage_mv") {
            text.replace("\"overvoltage_mv\": 4200", "\"overvoltage_mv\": 3600");
            page.overVoltage = "3600";
        }
    }
    const QString number = QString::number(value);
    const std::pair<const char *, QString *> pageFields[] = {
        {"cycle_count", &page.cycleCnt},
        {"temperature_upper_c", &page.tempUp},
        {"temperature_lower_c", &page.tempDown},
        {"design_capacity_mah", &page.designCap},
        {"charge_current_max_ma", &page.chargeMax},
        {"discharge_current_max_ma", &page.disChargeMax},
        {"charge_cutoff_current_ma", &page.chargeShutdown},
        {"undervoltage_mv", &page.lowVoltage},
        {"overvoltage_mv", &page.overVoltage},
    };
    for (const auto &f : pageFields) {
        if (key == f.first)
            *f.second = number;
    }
    if (key == "cell_count")
        page.cellNumIndex = value - 1;

    quint8 batType = 0;
    const ParamWrite sent = buildParamWrite(page, batType);
    const ProfileRead read = readProfile(text, ProfileUse::Write);
    QCOMPARE(read.ok(), sent.ok());
    if (sent.ok())
        QCOMPARE(buildConfigFrame(read.profile.config, FunctionWrite, RegisterWrite), sent.frame);
}

void TestProfile::backupsAreHeldToTheWireAlone_data()
{
    QTest::addColumn<bms::ConfigRecord>("held");
    QTest::addColumn<QStringList>("outside");

    QTest::newRow("within the ranges") << workedRecord() << QStringList();
    ConfigRecord old = workedRecord();
    old.cycleCount = 6000;
    old.tempUpperDeci = 500;
    QTest::newRow("6000 cycles and 50 °C")
        << old
        << QStringList{"config.cycle_count: 6000 is outside the write range (0 to 5000 cycles)",
                       "config.temperature_upper_c: 50 is outside the write range (55 to 75 °C)"};
    ConfigRecord high = workedRecord();
    high.overVoltageMv = 4500;
    high.chargeMax2mA = 30000;
    QTest::newRow("over-voltage for the type, a wide current")
        << high
        << QStringList{"config.charge_current_max_ma: 60000 is outside the write range (100 to "
                       "50000 mA)",
                       "config.overvoltage_mv: 4500 is outside the write range for "
                       "ternary_lithium (4000 to 4450 mV)"};
    ConfigRecord unnamed = workedRecord();
    unnamed.batteryType = 3;
    unnamed.overVoltageMv = 5000;
    QTest::newRow("a type the page has no range for")
        << unnamed
        << QStringList{"config.battery_type: type 3 is not one the parameter page writes "
                       "(\"ternary_lithium\" or \"lifepo4\")"};
}

// A backup restores what the pack held, values outside the page's ranges included, and says
// which those are; the same values in a profile of the user's own are refused.
void TestProfile::backupsAreHeldToTheWireAlone()
{
    QFETCH(bms::ConfigRecord, held);
    QFETCH(QStringList, outside);

    Profile backup;
    backup.savedAt = "2026-12-21T12:00:00.000+01:00";
    backup.backup = true;
    backup.config = held;
    const QByteArray text = profileJson(backup);
    QVERIFY2(text.contains("\n  \"backup\": true,\n"), text.constData());
    const ProfileRead read = readProfile(text, ProfileUse::Write);
    QCOMPARE(read.problems, QStringList());
    QCOMPARE(read.outsideWriteRanges, outside);
    QVERIFY(read.profile.backup);
    QVERIFY(read.profile.config == held);

    backup.backup = false;
    const ProfileRead own = readProfile(profileJson(backup), ProfileUse::Write);
    QCOMPARE(own.problems.size(), outside.size());
    QCOMPARE(own.outsideWriteRanges, QStringList());
}

void TestProfile::displayAndDifferences()
{
    const ConfigRecord before = workedRecord();
    ConfigRecord after = before;
    after.batteryType = 2;
    after.tempLowerDeci = -205;
    after.chargeMax2mA = 6000;
    QCOMPARE(differingFields(before, after),
             QList<ConfigField>(
                 {ConfigField::BatteryType, ConfigField::TempLower, ConfigField::ChargeMax}));
    QCOMPARE(differingFields(before, before), QList<ConfigField>());
    QCOMPARE(displayValue(after, ConfigField::BatteryType), QString("lifepo4"));
    QCOMPARE(displayValue(after, ConfigField::TempLower), QString("-20.5 °C"));
    QCOMPARE(displayValue(after, ConfigField::ChargeMax), QString("12000 mA"));
    QCOMPARE(displayValue(after, ConfigField::CellCount), QString("4 cells"));
    after.cellCount = 1;
    after.cycleCount = 1;
    QCOMPARE(displayValue(after, ConfigField::CellCount), QString("1 cell"));
    QCOMPARE(displayValue(after, ConfigField::CycleCount), QString("1 cycle"));
    QCOMPARE(profileValue(after, ConfigField::ChargeMax), QString("12000"));
    after.batteryType = 5;
    QCOMPARE(displayValue(after, ConfigField::BatteryType), QString("5"));
    QCOMPARE(profileKey(ConfigField::ChargeCutoff), "charge_cutoff_current_ma");
}

QTEST_GUILESS_MAIN(TestProfile)
#include "tst_profile.moc"
