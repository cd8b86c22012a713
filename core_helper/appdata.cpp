/*
 * Defines the shared layout defaults and a raise that never shrinks them: wide screens take
 * RightWidth from 180 to 220 and FormHeight from 750 to 800.
 */
#include "appdata.h"

#include "qthelper.h"

#include <QtGlobal>

QString AppData::TitleFlag = QStringLiteral("电池模块管理工具");
int AppData::RowHeight = 25;
int AppData::RightWidth = 180;
int AppData::FormWidth = 1200;
int AppData::FormHeight = 750;

void AppData::checkRatio()
{
    if (QtHelper::deskWidth() < 1440) {
        return;
    }

    RowHeight = qMax(RowHeight, 25);
    RightWidth = qMax(RightWidth, 220);
    FormWidth = qMax(FormWidth, 1200);
    FormHeight = qMax(FormHeight, 800);
}
