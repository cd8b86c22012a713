#include "health.h"

#include <algorithm>
#include <cmath>

#include <QDateTime>
#include <QJsonArray>

namespace monitor {

namespace {

    constexpr double MsPerDay = 86400000.0;
    // A step in current must be at least this, and this share of the design capacity, for the
    // millivolts it moves to say more than the noise.
    constexpr double MinStepA = 0.5;
    constexpr double MinStepC = 0.04;
    // Away from the ends of the charge: the charger's constant voltage and the cut-off knee bend
    // the voltage for reasons other than the resistance.
    constexpr double TopMarginV = 0.040;
    constexpr double BottomMarginV = 0.150;
    // A cell stands out when its resistance is this many times the median of the others'; it
    // stops standing out below the lower figure.
    constexpr double WeakRatio = 1.25;
    constexpr double WeakClearRatio = 1.15;
    // Near empty, a cell this far below the others under load, for this many readings, is the one
    // that leaves them first.
    constexpr double SagMarginV = 0.100;
    constexpr double NearEmptyV = 0.200;
    constexpr int SagReadings = 30;
    // At rest: a current this small (of the capacity, or 50 mA; a standby draw is not rest) held
    // this long; the RC pairs of lithium cells settle within minutes.
    constexpr double RestC = 0.005;
    constexpr double RestMinA = 0.05;
    constexpr double RestS = 900.0;
    // Where the curve rises at least 5 mV per percent, a voltage at rest tells the charge to
    // about a percent.
    constexpr double MinSlopeVPerUnit = 0.5;
    // Two anchors must be this far apart for their counted charge to give a capacity.
    constexpr double MinPartialSpan = 0.5;
    constexpr double FullSpan = 0.9;
    // Samples further than this from the learned capacity, twice learned or more, are a new pack.
    constexpr double ReplacedStep = 0.2;
    constexpr double FadeHalfLifeDays = 180.0;
    constexpr double MinFadeHistoryDays = 30.0;
    constexpr double SmoothingS = 60.0;
    constexpr double DriftAfterS = 6 * 3600.0;

    int bandOf(double celsius)
    {
        return std::clamp(int(std::floor((celsius + 20.0) / 10.0)), 0, HealthTemperatureBands - 1);
    }

    double median(QVector<double> values)
    {
        if (values.isEmpty())
            return 0;
        std::sort(values.begin(), values.end());
        const qsizetype n = values.size();
        return n % 2 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
    }

    QJsonValue orNull(bool known, double value)
    {
        return known ? QJsonValue(value) : QJsonValue(QJsonValue::Null);
    }

    double rounded(double value, int decimals)
    {
        const double scale = std::pow(10.0, decimals);
        return std::round(value * scale) / scale;
    }

    QString isoTime(qint64 ms)
    {
        return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs);
    }

} // namespace

void HealthEngine::Window::add(double ohms)
{
    samples[size_t(next)] = float(ohms);
    next = (next + 1) % HealthWindow;
    count = std::min(count + 1, HealthWindow);
    steps = std::min(steps + 1, 1 << 30);
    // The interquartile mean: steps caught by a relaxing RC pair or a load that moved during
    // the interval fall in the outer quarters.
    std::array<float, HealthWindow> sorted = samples;
    std::sort(sorted.begin(), sorted.begin() + count);
    const int low = count / 4, high = count - count / 4;
    double sum = 0;
    for (int i = low; i < high; ++i)
        sum += sorted[size_t(i)];
    robust = high > low ? sum / (high - low) : sorted[0];
    spread = count >= 4 ? double(sorted[size_t(count - 1 - count / 4)] - sorted[size_t(count / 4)])
                        : 0.0;
}

bool HealthReport::resistanceKnown() const
{
    if (cellResistance.isEmpty())
        return false;
    for (const CellResistance &c : cellResistance) {
        if (c.steps < HealthMinSteps)
            return false;
    }
    return true;
}

QJsonObject HealthReport::toJson() const
{
    const auto resistanceJson = [](const CellResistance &r) {
        QJsonObject o{{"steps", r.steps}, {"confidence", rounded(r.confidence, 2)}};
        o.insert("ohms", orNull(r.steps > 0, rounded(r.ohms, 6)));
        if (r.cell > 0)
            o.insert("cell", r.cell);
        return o;
    };
    QJsonArray cellArray;
    for (const CellResistance &c : cellResistance)
        cellArray.append(resistanceJson(c));
    QJsonObject capacity{{"design_ah", rounded(designAh, 3)},
                         {"full_cycles", fullCycles},
                         {"partial_cycles", partialCycles}};
    capacity.insert("learned_ah", orNull(learnedAh > 0, rounded(learnedAh, 3)));
    capacity.insert("state_of_health", orNull(stateOfHealth >= 0, rounded(stateOfHealth, 4)));
    capacity.insert("fade_per_year", orNull(eightyPercentMs > 0, rounded(fadePerYear, 4)));
    capacity.insert("eighty_percent_at",
                    eightyPercentMs > 0 ? QJsonValue(isoTime(eightyPercentMs)) : QJsonValue());

    QJsonObject resistance{{"pack", resistanceJson(pack)},
                           {"cells", cellArray},
                           {"known", resistanceKnown()},
                           {"band_celsius", resistanceBandCelsius}};
    QJsonValue weakJson;
    if (weak.cell > 0)
        weakJson = QJsonObject{
            {"cell", weak.cell}, {"reason", weak.reason}, {"ratio", rounded(weak.ratio, 3)}};
    QJsonObject soc{{"corrected_by", socCorrectedBy}, {"drift_known", driftKnown}};
    soc.insert("estimate", orNull(socEstimate >= 0, rounded(socEstimate, 4)));
    soc.insert("bms", orNull(socBms >= 0, rounded(socBms, 4)));
    soc.insert("drift", orNull(driftKnown, rounded(socDrift, 4)));
    soc.insert("corrected_at",
               socCorrectedMs > 0 ? QJsonValue(isoTime(socCorrectedMs)) : QJsonValue());
    QJsonObject o{{"time", timeMs > 0 ? QJsonValue(isoTime(timeMs)) : QJsonValue()},
                  {"chemistry", chemistryName(chemistry)},
                  {"cells", cells},
                  {"capacity", capacity},
                  {"resistance", resistance},
                  {"weak_cell", weakJson},
                  {"soc", soc},
                  {"current_a", rounded(currentA, 3)},
                  {"power_w", rounded(powerW, 2)},
                  {"readings", readings},
                  {"missing", QJsonArray::fromStringList(missing)},
                  {"missing_codes", missingCodes},
                  {"notes", QJsonArray::fromStringList(notes)}};
    o.insert("time_to_empty_s", orNull(timeToEmptyS >= 0, std::round(timeToEmptyS)));
    o.insert("time_to_full_s", orNull(timeToFullS >= 0, std::round(timeToFullS)));
    return o;
}

HealthEngine::HealthEngine(const HealthOptions &options) : m_options(options) { }

void HealthEngine::setSettings(const bms::ConfigRecord &settings)
{
    if (settings.batteryType == 2)
        m_options.chemistry = Chemistry::Lfp;
    else if (settings.batteryType == 1)
        m_options.chemistry = Chemistry::Nmc;
    if (settings.designCapacity2mAh > 0) {
        m_options.designAh = settings.designCapacity2mAh * 2 / 1000.0;
        m_designFromSettings = true;
    }
}

void HealthEngine::gap()
{
    m_havePrevious = false;
    m_restSinceMs = -1;
}

double HealthEngine::capacityForSoc() const
{
    return m_learned.ah > 0 ? m_learned.ah : std::max(0.001, m_options.designAh);
}

double HealthEngine::restedSoc(const bms::StatusRecord &record) const
{
    double sum = 0;
    const int n = std::max(1, m_cells);
    for (int i = 0; i < m_cells; ++i)
        sum += record.cellMillivolts[i] / 1000.0;
    return socAtOpenCircuit(m_options.chemistry, sum / n);
}

void HealthEngine::reading(qint64 timeMs, const bms::StatusRecord &record)
{
    ++m_readings;
    m_cells = std::clamp(record.cellsCarried, 0, bms::MaxCells);
    if (m_options.designAh <= 0 && record.actualCapacityMah > 0)
        m_options.designAh = record.actualCapacityMah / 1000.0;
    const double design = std::max(0.001, m_options.designAh);
    const double amps = record.currentMilliamps / 1000.0;
    const double volts = record.totalMillivolts / 1000.0;
    m_bmsSoc = std::clamp(record.stateOfCharge / 100.0, 0.0, 1.0);

    const double dtS = m_havePrevious ? (timeMs - m_previousMs) / 1000.0 : 0.0;
    const bool chained = m_havePrevious && dtS > 0 && dtS <= 3.5 * m_options.intervalS;

    if (chained) {
        const double movedAh = 0.5 * (amps + m_previous.currentMilliamps / 1000.0) * dtS / 3600.0;
        m_countedAh += movedAh;
        if (m_soc >= 0)
            m_soc = std::clamp(m_soc + movedAh / capacityForSoc(), 0.0, 1.0);
        // The charge that moved in the interval moved each cell along its curve as well;
        // without this a step up in load and a step down would disagree by twice that.
        const double ocvShiftV = m_soc >= 0
            ? openCircuitSlope(m_options.chemistry, m_soc) * movedAh / capacityForSoc()
            : 0.0;
        if (dtS <= 1.5 * m_options.intervalS)
            resistanceStep(m_previous, record, ocvShiftV);
        const double alpha = 1.0 - std::exp(-dtS / SmoothingS);
        m_currentA += alpha * (amps - m_currentA);
        m_powerW += alpha * (amps * volts - m_powerW);
    } else if (!m_smoothStarted || !m_havePrevious) {
        m_currentA = amps;
        m_powerW = amps * volts;
        m_smoothStarted = true;
    }
    if (m_soc < 0) {
        m_soc = m_bmsSoc;
        m_socSource = QStringLiteral("bms");
        m_socCorrectedMs = timeMs;
    }

    // The ends of the charge, each taken once until the current turns.
    double highest = 0, lowest = 1e9;
    int lowestCell = 0;
    for (int i = 0; i < m_cells; ++i) {
        const double v = record.cellMillivolts[i] / 1000.0;
        highest = std::max(highest, v);
        if (v < lowest) {
            lowest = v;
            lowestCell = i;
        }
    }
    const double tinyA = std::max(RestMinA, design / 50.0);
    if (amps > design / 20.0)
        m_wasCharging = true;
    if (amps < -design / 20.0) {
        m_wasCharging = false;
        m_fullLatched = false;
    }
    if (amps > design / 20.0)
        m_emptyLatched = false;
    if (m_cells > 0 && m_wasCharging && !m_fullLatched && amps < tinyA
        && highest >= chargeVolts(m_options.chemistry) - 0.050) {
        m_fullLatched = true;
        m_wasCharging = false;
        anchor(timeMs, 1.0, QStringLiteral("full"));
    }
    const bool wasDischarging = m_havePrevious && m_previous.currentMilliamps < -tinyA * 1000.0;
    if (m_cells > 0 && !m_emptyLatched && std::abs(amps) < tinyA && wasDischarging) {
        double lowestBefore = 1e9;
        for (int i = 0; i < m_cells; ++i)
            lowestBefore = std::min(lowestBefore, m_previous.cellMillivolts[i] / 1000.0);
        if (lowestBefore <= cutoffVolts(m_options.chemistry) + 0.100) {
            m_emptyLatched = true;
            anchor(timeMs, 0.0, QStringLiteral("empty"));
        }
    }

    // The cell that leaves the others first: near empty under load, well below all of them.
    if (m_cells >= 2 && amps < -design / 20.0
        && lowest <= cutoffVolts(m_options.chemistry) + NearEmptyV) {
        QVector<double> others;
        for (int i = 0; i < m_cells; ++i) {
            if (i != lowestCell)
                others.append(record.cellMillivolts[i] / 1000.0);
        }
        if (median(others) - lowest >= SagMarginV) {
            int &count = m_firstEmptyCount[size_t(lowestCell)];
            count = std::min(count + 1, 10 * SagReadings);
            judgeWeakCell();
        }
    }

    // At rest long enough: the voltage tells the charge where the curve rises enough.
    if (std::abs(amps) <= std::max(RestMinA, design * RestC)) {
        if (m_restSinceMs < 0 || !chained)
            m_restSinceMs = timeMs;
        // Again every so often while the rest lasts: the count drifts with the current
        // sensor's offset even at rest.
        if (timeMs - m_restSinceMs >= qint64(RestS * 1000)
            && (!m_restAnchored || timeMs - m_socCorrectedMs >= qint64(RestS * 1000))) {
            m_restAnchored = true;
            const double soc = restedSoc(record);
            if (openCircuitSlope(m_options.chemistry, soc) >= MinSlopeVPerUnit)
                anchor(timeMs, soc, QStringLiteral("rest"));
        }
    } else {
        m_restSinceMs = -1;
        m_restAnchored = false;
    }

    m_previous = record;
    m_previousMs = timeMs;
    m_havePrevious = true;
}

void HealthEngine::resistanceStep(const bms::StatusRecord &previous, const bms::StatusRecord &now,
                                  double ocvShiftV)
{
    const double design = std::max(0.001, m_options.designAh);
    const double deltaA = (now.currentMilliamps - previous.currentMilliamps) / 1000.0;
    if (std::abs(deltaA) < std::max(MinStepA, MinStepC * design))
        return;
    if (std::abs(now.temperatureDeci - previous.temperatureDeci) > 20)
        return;
    const double top = chargeVolts(m_options.chemistry) - TopMarginV;
    const double bottom = cutoffVolts(m_options.chemistry) + BottomMarginV;
    for (int i = 0; i < m_cells; ++i) {
        for (const bms::StatusRecord *r : {&previous, &now}) {
            const double v = r->cellMillivolts[i] / 1000.0;
            if (v >= top || v <= bottom)
                return;
        }
    }
    const int band = bandOf(now.temperatureDeci / 10.0);
    m_lastBand = band;
    auto &windows = m_windows[size_t(band)];
    double packDeltaV = 0;
    bool packComplete = now.cellCount == now.cellsCarried;
    for (int i = 0; i < m_cells; ++i) {
        const double deltaV
            = (now.cellMillivolts[i] - previous.cellMillivolts[i]) / 1000.0 - ocvShiftV;
        packDeltaV += deltaV;
        const double ohms = deltaV / deltaA;
        if (ohms > 0 && ohms < 1.0)
            windows[size_t(i + 1)].add(ohms);
    }
    if (!packComplete) {
        packDeltaV
            = (now.totalMillivolts - previous.totalMillivolts) / 1000.0 - ocvShiftV * now.cellCount;
    }
    const double packOhms = packDeltaV / deltaA;
    if (packOhms > 0 && packOhms < 4.0)
        windows[0].add(packOhms);
    judgeWeakCell();
}

int HealthEngine::reportedBand() const
{
    // The band the pack is in now, once it has the evidence; else the one with the most.
    if (m_lastBand >= 0 && m_windows[size_t(m_lastBand)][0].steps >= HealthMinSteps)
        return m_lastBand;
    int best = std::max(0, m_lastBand);
    for (int b = 0; b < HealthTemperatureBands; ++b) {
        if (m_windows[size_t(b)][0].steps > m_windows[size_t(best)][0].steps)
            best = b;
    }
    return best;
}

void HealthEngine::judgeWeakCell()
{
    if (m_cells < 2)
        return;
    const auto &windows = m_windows[size_t(reportedBand())];
    int worst = 0;
    double worstRatio = 0;
    bool evidence = true;
    for (int i = 0; i < m_cells; ++i) {
        if (windows[size_t(i + 1)].steps < HealthMinSteps)
            evidence = false;
    }
    if (evidence) {
        for (int i = 0; i < m_cells; ++i) {
            QVector<double> others;
            for (int j = 0; j < m_cells; ++j) {
                if (j != i)
                    others.append(windows[size_t(j + 1)].robust);
            }
            const double m = median(others);
            const double ratio = m > 0 ? windows[size_t(i + 1)].robust / m : 0;
            if (ratio > worstRatio) {
                worstRatio = ratio;
                worst = i + 1;
            }
        }
    }
    m_resistanceEvidence = evidence;
    m_worstCell = worst;
    m_worstRatio = worstRatio;
    const bool named = m_weak.cell > 0;
    const bool stillStandsOut = named && worst == m_weak.cell && worstRatio >= WeakClearRatio;
    if (evidence && worstRatio >= WeakRatio) {
        m_weak = {worst, QStringLiteral("resistance %1 × the others'").arg(worstRatio, 0, 'f', 2),
                  worstRatio};
        return;
    }
    if (stillStandsOut) {
        m_weak.ratio = worstRatio;
        return;
    }
    for (int i = 0; i < m_cells; ++i) {
        if (m_firstEmptyCount[size_t(i)] >= SagReadings) {
            double ratio = 0;
            if (evidence) {
                QVector<double> others;
                for (int j = 0; j < m_cells; ++j) {
                    if (j != i)
                        others.append(windows[size_t(j + 1)].robust);
                }
                const double m = median(others);
                ratio = m > 0 ? windows[size_t(i + 1)].robust / m : 0;
            }
            m_weak = {i + 1, QStringLiteral("leaves the others first near empty"), ratio};
            return;
        }
    }
    m_weak = {};
}

void HealthEngine::anchor(qint64 timeMs, double soc, const QString &kind)
{
    const double design = std::max(0.001, m_options.designAh);
    if (m_last.valid && std::abs(m_countedAh - m_last.countedAh) < 0.02 * design) {
        // The same resting place seen again (a rest after the charge end): the rested voltage
        // tells better than the assumption of an end.
        if (kind == QLatin1String("rest") || m_last.kind != QLatin1String("rest")) {
            if (m_lastAnchorSampled && m_beforeLast.valid) {
                m_learned = m_beforeSample;
                const double span = soc - m_beforeLast.soc;
                const double counted = m_last.countedAh - m_beforeLast.countedAh;
                if (std::abs(span) >= MinPartialSpan && span * counted > 0)
                    capacitySample(counted / span, std::abs(span) >= FullSpan, timeMs);
            }
            m_last.soc = soc;
            m_last.timeMs = timeMs;
            m_last.kind = kind;
        }
    } else {
        if (m_last.valid) {
            const double span = soc - m_last.soc;
            const double counted = m_countedAh - m_last.countedAh;
            m_beforeSample = m_learned;
            m_lastAnchorSampled = std::abs(span) >= MinPartialSpan && span * counted > 0;
            if (m_lastAnchorSampled)
                capacitySample(counted / span, std::abs(span) >= FullSpan, timeMs);
        }
        m_beforeLast = m_last;
        m_last = {true, soc, m_countedAh, timeMs, kind};
    }
    m_soc = soc;
    m_socSource = kind;
    m_socCorrectedMs = timeMs;
}

void HealthEngine::capacitySample(double ah, bool full, qint64 timeMs)
{
    const double design = std::max(0.001, m_options.designAh);
    if (ah < 0.3 * design || ah > 1.5 * design)
        return;
    const int samples = m_learned.fullCycles + m_learned.partialCycles;
    if (full && m_learned.ah > 0 && samples >= 2
        && std::abs(ah / m_learned.ah - 1.0) > ReplacedStep) {
        startAfresh(QStringLiteral("capacity went from %1 Ah to %2 Ah, more than fade explains: "
                                   "taken for a replaced pack")
                        .arg(m_learned.ah, 0, 'f', 2)
                        .arg(ah, 0, 'f', 2));
    }
    if (m_learned.ah <= 0)
        m_learned.ah = ah;
    else
        m_learned.ah += (full ? 0.5 : 0.25) * (ah - m_learned.ah);
    (full ? m_learned.fullCycles : m_learned.partialCycles) += 1;

    // The fade line, older points weighed down.
    if (m_learned.firstSampleMs == 0)
        m_learned.firstSampleMs = timeMs;
    if (m_learned.lastSampleMs > 0) {
        const double days = (timeMs - m_learned.lastSampleMs) / MsPerDay;
        const double keep = std::exp2(-days / FadeHalfLifeDays);
        m_learned.sw *= keep;
        m_learned.st *= keep;
        m_learned.sy *= keep;
        m_learned.stt *= keep;
        m_learned.sty *= keep;
    }
    m_learned.lastSampleMs = timeMs;
    const double t = (timeMs - m_learned.firstSampleMs) / MsPerDay;
    const double y = m_learned.ah / design;
    m_learned.sw += 1;
    m_learned.st += t;
    m_learned.sy += y;
    m_learned.stt += t * t;
    m_learned.sty += t * y;
}

void HealthEngine::startAfresh(const QString &why)
{
    const HealthOptions options = m_options;
    const bool fromSettings = m_designFromSettings;
    QStringList notes = m_notes;
    *this = HealthEngine(options);
    m_designFromSettings = fromSettings;
    notes.append(why);
    while (notes.size() > 5)
        notes.removeFirst();
    m_notes = notes;
}

HealthFigures HealthEngine::alarmFigures() const
{
    HealthFigures f;
    if (m_weak.cell > 0) {
        f.weakKnown = true;
        f.weakCell = m_weak.cell;
        // A cell named for its sag stands out even when its resistance does not.
        f.weakRatio = std::max(m_weak.ratio, WeakRatio);
    } else if (m_resistanceEvidence) {
        f.weakKnown = true;
        f.weakCell = m_worstCell;
        f.weakRatio = m_worstRatio;
    }
    const bool corrected = m_socSource != QLatin1String("bms")
        || (m_havePrevious && m_previousMs - m_socCorrectedMs >= qint64(DriftAfterS * 1000));
    if (m_soc >= 0 && m_bmsSoc >= 0 && corrected) {
        f.driftKnown = true;
        f.driftPoints = std::abs(m_bmsSoc - m_soc) * 100.0;
    }
    if (m_learned.ah > 0 && m_options.designAh > 0) {
        f.sohKnown = true;
        f.sohPercent = m_learned.ah / m_options.designAh * 100.0;
    }
    return f;
}

HealthReport HealthEngine::report() const
{
    HealthReport r;
    r.timeMs = m_havePrevious ? m_previousMs : 0;
    r.chemistry = m_options.chemistry;
    r.cells = m_cells;
    r.designAh = m_options.designAh;
    r.learnedAh = m_learned.ah;
    r.stateOfHealth = m_learned.ah > 0 && r.designAh > 0 ? m_learned.ah / r.designAh : -1;
    r.fullCycles = m_learned.fullCycles;
    r.partialCycles = m_learned.partialCycles;
    const double det = m_learned.sw * m_learned.stt - m_learned.st * m_learned.st;
    if (m_learned.sw >= 4
        && (m_learned.lastSampleMs - m_learned.firstSampleMs) / MsPerDay >= MinFadeHistoryDays
        && det > 1e-9) {
        const double slope
            = (m_learned.sw * m_learned.sty - m_learned.st * m_learned.sy) / det; // per day
        const double intercept = (m_learned.sy - slope * m_learned.st) / m_learned.sw;
        if (slope < 0) {
            r.fadePerYear = -slope * 365.0;
            const double day80 = (0.8 - intercept) / slope;
            r.eightyPercentMs = m_learned.firstSampleMs + qint64(day80 * MsPerDay);
        }
    }

    const int band = reportedBand();
    r.resistanceBandCelsius = band * 10 - 20;
    const auto &windows = m_windows[size_t(band)];
    const auto resistanceOf = [](const Window &w, int cell) {
        CellResistance c;
        c.cell = cell;
        c.ohms = w.count > 0 ? w.robust : 0;
        c.steps = w.steps;
        if (w.count > 0 && w.robust > 0) {
            // The evidence, times the agreement: the standard error of the robust mean from
            // the interquartile range (1.35 sigma for a normal spread).
            const double stderrRel = w.spread / 1.35 / std::sqrt(double(w.count)) / w.robust;
            c.confidence = std::min(1.0, double(w.steps) / HealthMinSteps)
                * std::clamp(1.0 - 10.0 * stderrRel, 0.0, 1.0);
        }
        return c;
    };
    r.pack = resistanceOf(windows[0], 0);
    for (int i = 0; i < m_cells; ++i)
        r.cellResistance.append(resistanceOf(windows[size_t(i + 1)], i + 1));
    r.weak = m_weak;

    r.socEstimate = m_soc;
    r.socBms = m_bmsSoc;
    // Started from the BMS's own figure, ours still tells how far the BMS's count has moved
    // from ours since, once it has counted for a while.
    r.driftKnown = m_soc >= 0
        && (m_socSource != QLatin1String("bms")
            || (m_havePrevious && m_previousMs - m_socCorrectedMs >= qint64(DriftAfterS * 1000)));
    r.socDrift = r.driftKnown ? m_bmsSoc - m_soc : 0;
    r.socCorrectedBy = m_socSource;
    r.socCorrectedMs = m_socCorrectedMs;

    r.currentA = m_currentA;
    r.powerW = m_powerW;
    const double capacity = capacityForSoc();
    const double tinyA = std::max(RestMinA, std::max(0.001, m_options.designAh) / 50.0);
    if (m_soc >= 0 && m_currentA < -tinyA)
        r.timeToEmptyS = m_soc * capacity * 3600.0 / -m_currentA;
    if (m_soc >= 0 && m_currentA > tinyA)
        r.timeToFullS = (1.0 - m_soc) * capacity * 3600.0 / m_currentA;
    r.readings = m_readings;

    const auto need = [&r](const QString &text, const char *code, QJsonObject figures = {}) {
        r.missing.append(text);
        figures.insert(QStringLiteral("code"), QLatin1String(code));
        r.missingCodes.append(figures);
    };
    const bool lfp = m_options.chemistry == Chemistry::Lfp;
    if (!r.resistanceKnown()) {
        int fewest = HealthMinSteps;
        for (const CellResistance &c : r.cellResistance)
            fewest = std::min(fewest, c.steps);
        const double minA = std::max(MinStepA, MinStepC * r.designAh);
        const int soFar = r.cellResistance.isEmpty() ? 0 : fewest;
        need(QStringLiteral("resistance needs %1 steps in current of %2 A or more "
                            "(%3 so far): use the pack under changing loads")
                 .arg(HealthMinSteps)
                 .arg(minA, 0, 'f', 2)
                 .arg(soFar),
             "resistance_steps",
             {{"steps", HealthMinSteps}, {"min_a", rounded(minA, 2)}, {"so_far", soFar}});
    }
    if (m_learned.fullCycles == 0 && !(m_last.valid && m_last.kind == QLatin1String("full"))
        && !(m_beforeLast.valid && m_beforeLast.kind == QLatin1String("full")))
        need(QStringLiteral("no full charge seen yet: charge to 100 % once"), "full_charge");
    if (m_learned.ah <= 0)
        need(lfp ? QStringLiteral("capacity not learned yet: charge to full and "
                                  "discharge to the empty end once")
                 : QStringLiteral("capacity not learned yet: charge to full and "
                                  "discharge to the empty end once, or rest the "
                                  "pack before and after using half of it"),
             lfp ? "capacity_full_empty" : "capacity_full_empty_or_rest");
    if (!r.driftKnown)
        need(lfp ? QStringLiteral("own state of charge not corrected yet: charge to "
                                  "full once")
                 : QStringLiteral("own state of charge not corrected yet: let the "
                                  "pack rest 15 minutes or charge it to full"),
             lfp ? "soc_full" : "soc_rest_or_full");
    if (m_learned.ah > 0 && r.eightyPercentMs == 0)
        need(QStringLiteral("rate of fade not known yet: needs four capacity "
                            "samples over a month"),
             "fade_samples");
    r.notes = m_notes;
    return r;
}

QJsonObject HealthEngine::saveState() const
{
    QJsonArray bands;
    for (int b = 0; b < HealthTemperatureBands; ++b) {
        QJsonArray series;
        for (const Window &w : m_windows[size_t(b)]) {
            QJsonArray samples;
            for (int i = 0; i < w.count; ++i)
                samples.append(rounded(double(w.samples[size_t(i)]), 6));
            series.append(QJsonObject{{"steps", w.steps}, {"samples", samples}});
        }
        bands.append(series);
    }
    QJsonArray firstEmpty;
    for (int c : m_firstEmptyCount)
        firstEmpty.append(c);
    return QJsonObject{
        {"version", 1},
        {"cells", m_cells},
        {"design_ah", m_options.designAh},
        {"chemistry", chemistryName(m_options.chemistry)},
        {"learned_ah", m_learned.ah},
        {"full_cycles", m_learned.fullCycles},
        {"partial_cycles", m_learned.partialCycles},
        {"fade",
         QJsonArray{m_learned.sw, m_learned.st, m_learned.sy, m_learned.stt, m_learned.sty,
                    double(m_learned.firstSampleMs), double(m_learned.lastSampleMs)}},
        {"soc", m_soc},
        {"soc_source", m_socSource},
        {"soc_corrected_ms", double(m_socCorrectedMs)},
        {"anchor",
         m_last.valid ? QJsonValue(QJsonObject{{"soc", m_last.soc},
                                               {"counted_ah", m_last.countedAh},
                                               {"time_ms", double(m_last.timeMs)},
                                               {"kind", m_last.kind}})
                      : QJsonValue()},
        {"counted_ah", m_countedAh},
        {"resistance", bands},
        {"first_empty", firstEmpty},
        {"notes", QJsonArray::fromStringList(m_notes)},
    };
}

bool HealthEngine::restoreState(const QJsonObject &state)
{
    if (state.value("version").toInt() != 1)
        return false;
    const QJsonArray bands = state.value("resistance").toArray();
    if (bands.size() != HealthTemperatureBands)
        return false;
    HealthEngine restored(m_options);
    restored.m_designFromSettings = m_designFromSettings;
    Chemistry chemistry = m_options.chemistry;
    if (!m_designFromSettings) {
        restored.m_options.designAh = state.value("design_ah").toDouble(m_options.designAh);
        if (parseChemistry(state.value("chemistry").toString(), chemistry))
            restored.m_options.chemistry = chemistry;
    }
    restored.m_cells = std::clamp(state.value("cells").toInt(), 0, bms::MaxCells);
    restored.m_learned.ah = state.value("learned_ah").toDouble();
    restored.m_learned.fullCycles = state.value("full_cycles").toInt();
    restored.m_learned.partialCycles = state.value("partial_cycles").toInt();
    const QJsonArray fade = state.value("fade").toArray();
    if (fade.size() == 7) {
        restored.m_learned.sw = fade[0].toDouble();
        restored.m_learned.st = fade[1].toDouble();
        restored.m_learned.sy = fade[2].toDouble();
        restored.m_learned.stt = fade[3].toDouble();
        restored.m_learned.sty = fade[4].toDouble();
        restored.m_learned.firstSampleMs = qint64(fade[5].toDouble());
        restored.m_learned.lastSampleMs = qint64(fade[6].toDouble());
    }
    restored.m_soc = state.value("soc").toDouble(-1);
    restored.m_socSource = state.value("soc_source").toString();
    restored.m_socCorrectedMs = qint64(state.value("soc_corrected_ms").toDouble());
    restored.m_countedAh = state.value("counted_ah").toDouble();
    const QJsonObject anchorJson = state.value("anchor").toObject();
    if (!anchorJson.isEmpty()) {
        restored.m_last
            = {true, anchorJson.value("soc").toDouble(), anchorJson.value("counted_ah").toDouble(),
               qint64(anchorJson.value("time_ms").toDouble()), anchorJson.value("kind").toString()};
    }
    for (int b = 0; b < HealthTemperatureBands; ++b) {
        const QJsonArray series = bands[b].toArray();
        for (int s = 0; s < std::min<int>(int(series.size()), bms::MaxCells + 1); ++s) {
            Window &w = restored.m_windows[size_t(b)][size_t(s)];
            const QJsonObject o = series[s].toObject();
            const QJsonArray samples = o.value("samples").toArray();
            for (const QJsonValue &v : samples)
                w.add(v.toDouble());
            w.steps = std::max(w.count, o.value("steps").toInt());
        }
    }
    const QJsonArray firstEmpty = state.value("first_empty").toArray();
    for (int i = 0; i < std::min<int>(int(firstEmpty.size()), bms::MaxCells); ++i)
        restored.m_firstEmptyCount[size_t(i)] = firstEmpty[i].toInt();
    for (const QJsonValue &v : state.value("notes").toArray())
        restored.m_notes.append(v.toString());
    restored.judgeWeakCell();
    *this = restored;
    return true;
}

} // namespace monitor
