#include "GlobalControls.h"

#include "engine/facade/Engine.h"

namespace tolv
{

void applyGlobalStateToEngine(Engine& engine, const RuntimeGlobalControlState& s)
{
    struct Setting
    {
        const std::optional<double>& value;
        Status (Engine::*setter)(double);
    };
    const Setting settings[] = {
        {s.inputDb, &Engine::setInputDb},
        {s.dryDb, &Engine::setDryDb},
        {s.wetDb, &Engine::setWetDb},
        {s.reverbPredelayMs, &Engine::setReverbPredelayMs},
        {s.reverbInputAmountPercent, &Engine::setReverbInputAmountPercent},
        {s.reverbInputLowpassHz, &Engine::setReverbInputLowpassCutoffHz},
        {s.reverbInputHighpassHz, &Engine::setReverbInputHighpassCutoffHz},
        {s.reverbDampingHz, &Engine::setReverbDampingHz},
        {s.reverbModFrequencyHz, &Engine::setReverbModulatorFrequencyHz},
        {s.reverbModDepthMs, &Engine::setReverbModulatorDepthMs},
        {s.reverbShimmerPercent, &Engine::setReverbShimmerAmountPercent},
    };
    for (const auto& setting : settings)
        if (setting.value)
            (engine.*setting.setter)(*setting.value);
    if (s.recordChainEnabled)
        engine.setRecordChainEnabled(*s.recordChainEnabled);
}

} // namespace tolv
