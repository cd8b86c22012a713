#pragma once

// A pack's configuration as a file a user can keep, read and edit: JSON with the values in the
// units their names carry (mV, mA, mAh, °C). Reading checks everything at once and lists every
// problem; a profile meant for a write is also held to the ranges of the parameter page.
// QtCore only.

#include "bms/protocol.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

namespace bms {

constexpr const char *ProfileFormat = "bmstool-config";
constexpr int ProfileVersion = 1;

struct ProfileSource
{
    QString port;
    QString usbSerial;
};

struct Profile
{
    QString savedAt; // information only, as written
    ProfileSource source; // information only: a profile may go to any pack
    // Saved by bmsctl as what a pack held before a write: written back, it restores exactly
    // that, so only the wire limits its values.
    bool backup = false;
    ConfigRecord config;
};

enum class ProfileUse {
    // Every value must be one the wire carries exactly (a profile to compare with a device).
    Compare,
    // Besides, every value must lie in the range the parameter page allows; a backup's values
    // outside those ranges are listed in outsideWriteRanges instead.
    Write,
};

struct ProfileRead
{
    Profile profile;
    QStringList problems; // one line each; the config's fields in record order
    // A backup read for a write: its values the parameter page would refuse, one line each
    // ("config.cycle_count: 6000 is outside the write range (0 to 5000 cycles)").
    QStringList outsideWriteRanges;
    bool ok() const { return problems.isEmpty(); }
};

ProfileRead readProfile(const QByteArray &text, ProfileUse use);

// The profile as a user finds it in a file: two-space indentation, keys in record order, values
// from the integer fields (no float noise), a newline at the end.
QByteArray profileJson(const Profile &profile);

// The record as the profile's "config" object on one line, keys in record order (for logs).
QByteArray configJson(const ConfigRecord &record);

// The field's value as a profile shows it: "ternary_lithium", "60.5", "20000". For the types
// the value is a name or a bare number; the rest carry their unit's number.
QString profileValue(const ConfigRecord &record, ConfigField field);
// The same with its unit for people: "60.5 °C", "20000 mAh", "lifepo4".
QString displayValue(const ConfigRecord &record, ConfigField field);
// The fields in which `a` and `b` differ, in record order.
QList<ConfigField> differingFields(const ConfigRecord &a, const ConfigRecord &b);
// The field's key in a profile, e.g. "design_capacity_mah".
const char *profileKey(ConfigField field);

// The battery type's profile name, or its code as text for a type the names do not cover.
QString batteryTypeName(quint8 type);

} // namespace bms
