#pragma once

namespace tolv
{

// Receives a processor's controls: groups, sliders bound to the control's
// storage, and key/value annotations (symbol, unit, scale) on a control.
class DspUserInterface
{
public:
    virtual ~DspUserInterface() = default;

    virtual void openVerticalBox(const char* label) = 0;
    virtual void closeBox() = 0;
    // Annotates the next slider added for this zone.
    virtual void declare(float* zone, const char* key, const char* value) = 0;
    virtual void addHorizontalSlider(const char* label, float* zone, float init, float min, float max,
                                     float step) = 0;
};

} // namespace tolv
