#pragma once

#include <QString>

// Layout values shared by forms; raised on wide screens by checkRatio().
class AppData
{
public:
    static QString TitleFlag;
    static int RowHeight;
    static int RightWidth;
    static int FormWidth;
    static int FormHeight;

    // On screens 1440 pixels wide or more, raises each value to its wide-screen minimum.
    static void checkRatio();

private:
    AppData() = delete;
};
