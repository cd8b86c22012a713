#pragma once

// The simulated BMS's pack driven by the cell model: cells with their own resistance and
// capacity, a load profile, time faster than the clock, and the truth told through a file beside
// the wire (never through the protocol).
//
// The pack moves on when a request arrives: the load of the profile at the start of the span is
// held until the next request, so a step in current always falls on a reading, and the truth's
// "resistance over one reading interval" is over exactly the span the reading saw.

#include "cellmodel.h"
#include "profiles.h"

#include <memory>

#include <QElapsedTimer>
#include <QString>
#include <QStringList>

class CellPack
{
public:
    CellPack(cellmodel::Chemistry chemistry, int cells, double capacityAh);

    // --profile, --time-scale, --truth; false with a one-line reason.
    bool setProfile(const QString &name, QString &why);
    bool setTimeScale(double scale, QString &why);
    void setTruthPath(const QString &path) { m_truthPath = path; }
    const QString &truthPath() const { return m_truthPath; }

    // Brings the simulation to now and fills the record the BMS answers with.
    void update(bms::StatusRecord &record);
    bms::ConfigRecord settings() const { return m_pack.settings(); }

    // "set cellN r0|r1|tau|capacity|soc VALUE", "set drift|offset|noise|believed|celsius
    // VALUE", "profile NAME", "scale N"; the words after the verb. False when the words are not
    // one of these (`handled` false) or the value is wrong (`why` says so).
    bool command(const QStringList &words, bool &handled, QString &why);
    // One line of JSON: the truth now.
    QByteArray truthJson() const;

private:
    void writeTruth() const;

    cellmodel::SimPack m_pack;
    std::unique_ptr<cellmodel::LoadProfile> m_profile;
    QString m_profileName = QStringLiteral("rest");
    double m_scale = 1.0;
    double m_capacityAh;
    QElapsedTimer m_wall;
    qint64 m_lastWallMs = 0;
    double m_lastSpanS = 2.0;
    QString m_truthPath;
};
