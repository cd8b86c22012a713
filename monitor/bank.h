#pragma once

// Packs in parallel as one battery: a bank's figures from its packs' own. A pack offline is
// named and left out of every sum, never counted as empty. Pure, like the health engine.

#include "monitor/health.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QVector>

namespace monitor {

struct BankDefinition
{
    QString name; // [A-Za-z0-9_-]+
    QStringList packs; // pack ids, in the order given, no repeats
};

// "NAME=ID,ID[,…]". False with a one-line `why` for a malformed one.
bool parseBankDefinition(const QString &text, BankDefinition &bank, QString &why);

struct BankMember
{
    QString id;
    bool online = false;
    bool known = false; // there is a report at all (the pack was seen)
    HealthReport report;
    double packVolts = 0; // the last reading's
};

struct BankReport
{
    QString name;
    QStringList packs; // every member, as declared
    QStringList online; // those in the sums
    QStringList offline; // named, left out
    double capacityAh = 0; // Σ C over the online packs (learned, else design)
    double socEstimate = -1; // Σ(SoC·C)/ΣC; -1 when no online pack has one
    double socBms = -1; // the same with the BMSs' figures
    double currentA = 0; // Σ
    double powerW = 0; // Σ
    double energyWh = 0; // Σ SoC·C·V: what is left in it
    double timeToEmptyS = -1; // the smallest of the online packs'
    double timeToFullS = -1; // the largest
    QString worstPack; // the weak cell with the highest ratio of any pack; empty: none
    WeakCell worstCell;
    QJsonObject toJson() const;
};

BankReport bankReport(const BankDefinition &bank, const QVector<BankMember> &members);

} // namespace monitor
