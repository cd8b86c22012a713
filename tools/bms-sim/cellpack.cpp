#include "cellpack.h"

#include <cmath>

#include <QFile>
#include <QJsonDocument>
#include <QSaveFile>

using namespace cellmodel;

CellPack::CellPack(Chemistry chemistry, int cells, double capacityAh)
    : m_pack(
        chemistry, cells,
        [capacityAh] {
            CellParams c;
            c.capacityAh = capacityAh;
            return c;
        }(),
        [capacityAh] {
            BmsParams b;
            b.believedCapacityAh = capacityAh;
            return b;
        }()),
      m_profile(makeProfile(QStringLiteral("rest"), capacityAh)), m_capacityAh(capacityAh)
{
    m_pack.setSoc(0.6);
    m_wall.start();
}

bool CellPack::setProfile(const QString &name, QString &why)
{
    std::unique_ptr<LoadProfile> profile = makeProfile(name, m_capacityAh);
    if (!profile) {
        why = QStringLiteral("profile takes one of %1")
                  .arg(profileNames().join(QLatin1String(", ")));
        return false;
    }
    m_profile = std::move(profile);
    m_profileName = name;
    return true;
}

bool CellPack::setTimeScale(double scale, QString &why)
{
    if (!(scale >= 1 && scale <= 3600)) {
        why = QStringLiteral("the time scale takes a factor from 1 to 3600");
        return false;
    }
    m_scale = scale;
    return true;
}

void CellPack::update(bms::StatusRecord &record)
{
    const qint64 wallMs = m_wall.elapsed();
    const double spanS = (wallMs - m_lastWallMs) / 1000.0 * m_scale;
    m_lastWallMs = wallMs;
    if (spanS > 0) {
        m_pack.advance(m_profile->requestA(m_pack.timeS()), spanS);
        m_lastSpanS = spanS;
    }
    const quint16 cycles = record.cycleCount;
    record = m_pack.reading();
    record.cycleCount = cycles;
    writeTruth();
}

bool CellPack::command(const QStringList &words, bool &handled, QString &why)
{
    handled = true;
    bool ok = false;
    if (words.size() == 4 && words[0] == QLatin1String("set")
        && words[1].startsWith(QLatin1String("cell"))) {
        const int cell = words[1].mid(4).toInt(&ok);
        bool okValue = false;
        const double value = words[3].toDouble(&okValue);
        ok = ok && okValue;
        if (!ok || !std::isfinite(value) || cell < 1 || cell > int(m_pack.cells.size())) {
            why = QStringLiteral("set cellN FIELD VALUE takes a cell from 1 to %1 and a number")
                      .arg(m_pack.cells.size());
            return false;
        }
        Cell &c = m_pack.cells[size_t(cell - 1)];
        const QString &field = words[2];
        if (field == QLatin1String("r0") && value > 0)
            c.params.r0Ohm = value / 1000.0;
        else if (field == QLatin1String("r1") && value >= 0)
            c.params.r1Ohm = value / 1000.0;
        else if (field == QLatin1String("tau") && value > 0)
            c.params.tauS = value;
        else if (field == QLatin1String("capacity") && value > 0)
            c.params.capacityAh = value;
        else if (field == QLatin1String("soc") && value >= 0 && value <= 100)
            c.soc = value / 100.0;
        else if (field == QLatin1String("selfdischarge") && value >= 0)
            c.params.selfDischargePerMonth = value;
        else {
            why = QStringLiteral("set cellN takes r0 MOHM, r1 MOHM, tau S, capacity AH, soc "
                                 "PERCENT or selfdischarge FRACTION");
            return false;
        }
        return true;
    }
    if (words.size() == 3 && words[0] == QLatin1String("set")) {
        const double value = words[2].toDouble(&ok);
        const QString &field = words[1];
        if (!ok || !std::isfinite(value)) {
            handled = field == QLatin1String("drift") || field == QLatin1String("offset")
                || field == QLatin1String("noise") || field == QLatin1String("believed")
                || field == QLatin1String("celsius");
            why = QStringLiteral("set %1 takes a number").arg(field);
            return false;
        }
        if (field == QLatin1String("drift"))
            m_pack.bms.drift = value;
        else if (field == QLatin1String("offset"))
            m_pack.bms.currentOffsetA = value / 1000.0;
        else if (field == QLatin1String("noise") && value >= 0)
            m_pack.bms.cellNoiseMv = value;
        else if (field == QLatin1String("believed") && value > 0)
            m_pack.bms.believedCapacityAh = value;
        else if (field == QLatin1String("celsius"))
            m_pack.celsius = value;
        else {
            handled = false;
            return false;
        }
        return true;
    }
    if (words.size() == 2 && words[0] == QLatin1String("profile"))
        return setProfile(words[1], why);
    if (words.size() == 2 && words[0] == QLatin1String("scale")) {
        const double scale = words[1].toDouble(&ok);
        if (!ok) {
            why = QStringLiteral("scale takes a factor from 1 to 3600");
            return false;
        }
        return setTimeScale(scale, why);
    }
    handled = false;
    return false;
}

QByteArray CellPack::truthJson() const
{
    QJsonObject json = m_pack.truth(m_lastSpanS).toJson();
    json.insert(QStringLiteral("interval_s"), m_lastSpanS);
    json.insert(QStringLiteral("profile"), m_profileName);
    json.insert(QStringLiteral("time_scale"), m_scale);
    json.insert(QStringLiteral("chemistry"), chemistryName(m_pack.chemistry()));
    return QJsonDocument(json).toJson(QJsonDocument::Compact);
}

void CellPack::writeTruth() const
{
    if (m_truthPath.isEmpty())
        return;
    // Replaced whole, so that a test never reads half of it.
    QSaveFile file(m_truthPath);
    if (file.open(QIODevice::WriteOnly)) {
        file.write(truthJson() + '\n');
        file.commit();
    }
}
