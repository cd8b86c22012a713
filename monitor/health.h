#pragma once

// A pack's health judged from its readings alone: each cell's resistance from the steps in
// current, the capacity counted between a full charge and the empty end (or between two rested
// points where the chemistry's curve tells the charge), a state of charge of our own beside the
// BMS's, the weak cell, and the time to full and to empty. Pure: readings and their times in,
// estimates out; no clock, no I/O. Memory per pack is fixed: windows of a set length, no
// history that grows.
//
// Sign convention as the device's: current positive while charging. Resistances in ohms,
// capacities in ampere-hours, states of charge as fractions (0..1), times in UTC ms.

#include "bms/protocol.h"
#include "monitor/alarms.h"
#include "monitor/ocv.h"

#include <array>

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QVector>

namespace monitor {

// How much evidence a figure needs before it is shown as known (and its alarm may fire).
constexpr int HealthMinSteps = 50; // accepted current steps per cell
constexpr int HealthWindow = 64; // resistance samples kept per cell and temperature band
constexpr int HealthTemperatureBands = 8; // 10 °C each, from -20 °C

struct CellResistance
{
    int cell = 0; // 1-based; 0 for the pack as a whole
    double ohms = 0; // 0 while no step was accepted
    int steps = 0; // accepted steps behind it (in the band it is reported from)
    double confidence = 0; // 0..1: the evidence (steps) and the agreement among them
};

struct WeakCell
{
    int cell = 0; // 1-based; 0: none
    QString reason; // "resistance 1.5 × the others'" / "leaves the others first near empty"
    double ratio = 0; // its resistance over the median of the others'
};

struct HealthReport
{
    qint64 timeMs = 0; // the last reading's
    Chemistry chemistry = Chemistry::Nmc;
    int cells = 0;
    double designAh = 0;
    double learnedAh = 0; // 0: not learned yet
    double stateOfHealth = -1; // learned / design; -1 unknown
    int fullCycles = 0; // capacity samples from a full charge to the empty end (or back)
    int partialCycles = 0; // from two rested points
    qint64 eightyPercentMs = 0; // when the state of health reaches 80 % at the present fade; 0
                                // while there is not enough history or no fade
    double fadePerYear = 0; // state of health lost per year (fraction), when known

    CellResistance pack; // the pack's resistance (all its cells in series)
    QVector<CellResistance> cellResistance;
    int resistanceBandCelsius = 0; // the lower edge of the temperature band they come from
    WeakCell weak;

    double socEstimate = -1; // ours, 0..1; -1 before the first reading
    double socBms = -1; // what the BMS shows
    double socDrift = 0; // BMS minus ours
    bool driftKnown = false; // ours has been corrected at least once (rest or full charge)
    QString socCorrectedBy; // "full", "rest", "empty" or "bms" (started from the BMS's)
    qint64 socCorrectedMs = 0;

    double currentA = 0; // smoothed
    double powerW = 0; // smoothed
    double timeToEmptyS = -1; // -1: not discharging
    double timeToFullS = -1; // -1: not charging

    qint64 readings = 0;
    QStringList missing; // what is still needed, one line each, with what to do
    // The same, each as a code and its figures, for a reader that words it in its own language:
    // {"code": "resistance_steps", "steps": 50, "min_a": 0.5, "so_far": 3}.
    QJsonArray missingCodes;
    QStringList notes; // e.g. "started afresh: ..."

    bool resistanceKnown() const;
    bool capacityKnown() const { return learnedAh > 0; }
    QJsonObject toJson() const;
};

struct HealthOptions
{
    Chemistry chemistry = Chemistry::Nmc;
    double designAh = 0; // 0: taken from the BMS's full capacity on the first reading
    double intervalS = 2.0; // the reading interval
};

class HealthEngine
{
public:
    explicit HealthEngine(const HealthOptions &options = {});

    // The chemistry and design capacity from the pack's settings (battery type 1 ternary
    // lithium, 2 LiFePO4; design capacity in 2 mAh units). Keeps what was learned.
    void setSettings(const bms::ConfigRecord &settings);
    void reading(qint64 timeMs, const bms::StatusRecord &record);
    // The link was lost or a reading missed: the next reading starts a new chain (no step or
    // count across the gap).
    void gap();
    HealthReport report() const;
    // What the weak_cell, soc_drift and capacity_low rules watch; cheap enough for every
    // reading (report() makes its text too).
    HealthFigures alarmFigures() const;

    // What survives a restart: the learned estimates, not the windows' positions.
    QJsonObject saveState() const;
    // False (and nothing taken) for a state that is not one of ours.
    bool restoreState(const QJsonObject &state);
    // Starts afresh (a replaced pack), keeping the chemistry and design; `why` goes to notes.
    void startAfresh(const QString &why);

private:
    struct Window
    {
        std::array<float, HealthWindow> samples{};
        int count = 0; // samples held, up to HealthWindow
        int next = 0;
        int steps = 0; // accepted in all (saturates)
        double robust = 0; // interquartile mean of the samples, refreshed on each accept
        double spread = 0; // their interquartile range
        void add(double ohms);
    };
    struct Anchor
    {
        bool valid = false;
        double soc = 0;
        double countedAh = 0; // the running count at the anchor
        qint64 timeMs = 0;
        QString kind; // "full", "rest", "empty"
    };

    void resistanceStep(const bms::StatusRecord &previous, const bms::StatusRecord &now,
                        double ocvShiftV);
    void anchor(qint64 timeMs, double soc, const QString &kind);
    void capacitySample(double ah, bool full, qint64 timeMs);
    void judgeWeakCell();
    int reportedBand() const;
    double capacityForSoc() const;
    double restedSoc(const bms::StatusRecord &record) const;

    HealthOptions m_options;
    bool m_designFromSettings = false;
    qint64 m_readings = 0;

    bool m_havePrevious = false;
    qint64 m_previousMs = 0;
    bms::StatusRecord m_previous;

    // Resistance: [band][0] the pack, [band][1..4] the cells.
    std::array<std::array<Window, bms::MaxCells + 1>, HealthTemperatureBands> m_windows;
    int m_lastBand = -1;
    int m_cells = 0;
    WeakCell m_weak;
    int m_worstCell = 0; // the cell with the highest ratio, named or not
    double m_worstRatio = 0;
    bool m_resistanceEvidence = false; // every cell has the steps
    std::array<int, bms::MaxCells> m_firstEmptyCount{};

    // Charge counting.
    double m_countedAh = 0;
    Anchor m_last;
    Anchor m_beforeLast;
    bool m_wasCharging = false;
    bool m_fullLatched = false;
    bool m_emptyLatched = false;
    qint64 m_restSinceMs = -1;
    bool m_restAnchored = false;

    struct Learned
    {
        double ah = 0;
        int fullCycles = 0;
        int partialCycles = 0;
        // The fade: a least-squares line through (day, state of health), older points weighed
        // less (half weight after FadeHalfLifeDays), so "the present rate" follows a fade that
        // changes.
        double sw = 0, st = 0, sy = 0, stt = 0, sty = 0;
        qint64 firstSampleMs = 0;
        qint64 lastSampleMs = 0;
    };
    Learned m_learned;
    // As it was before the last anchor's sample: a better look at the same place (the rest
    // after an end) takes that sample again.
    Learned m_beforeSample;
    bool m_lastAnchorSampled = false;

    double m_soc = -1; // ours
    QString m_socSource;
    qint64 m_socCorrectedMs = 0;
    double m_bmsSoc = -1;
    double m_currentA = 0;
    double m_powerW = 0;
    bool m_smoothStarted = false;
    QStringList m_notes;
};

} // namespace monitor
