#pragma once

// Builds an application style sheet from a font size, indicator sizes and a
// slider height, in the colours of the current palette.
class CustomStyle
{
public:
    // Replaces the application's style sheet; a font size of 0 or less changes nothing.
    static void initStyle(int fontSize = 15, int radioButtonSize = 20, int checkBoxSize = 18,
                          int sliderHeight = 8);

private:
    CustomStyle() = delete;
};
