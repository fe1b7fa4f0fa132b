/*
 * Sends the engine-side global settings to an Engine. A static table pairs each optional double
 * field with its Engine setter, and the loop walks it in table order; the record-chain flag is
 * handled last. An unset field is never sent, and when a previous push is given, a set field is
 * sent only where it differs from that push.
 */
#include "GlobalControls.h"

#include "engine/facade/Engine.h"

namespace tolv
{

void applyGlobalStateToEngine(Engine& engine, const RuntimeGlobalSettings& s,
                              const RuntimeGlobalSettings* pushed)
{
    using Field = std::optional<double> RuntimeGlobalSettings::*;
    // One row per double setting: a field without a row here is never sent by this function.
    struct Setting
    {
        Field field;
        Status (Engine::*setter)(double);
    };
    static constexpr Setting settings[] = {
        {&RuntimeGlobalSettings::inputDb, &Engine::setInputDb},
        {&RuntimeGlobalSettings::dryDb, &Engine::setDryDb},
        {&RuntimeGlobalSettings::wetDb, &Engine::setWetDb},
        {&RuntimeGlobalSettings::reverbPredelayMs, &Engine::setReverbPredelayMs},
        {&RuntimeGlobalSettings::reverbInputAmountPercent, &Engine::setReverbInputAmountPercent},
        {&RuntimeGlobalSettings::reverbInputLowpassHz, &Engine::setReverbInputLowpassCutoffHz},
        {&RuntimeGlobalSettings::reverbInputHighpassHz, &Engine::setReverbInputHighpassCutoffHz},
        {&RuntimeGlobalSettings::reverbDampingHz, &Engine::setReverbDampingHz},
        {&RuntimeGlobalSettings::reverbModFrequencyHz, &Engine::setReverbModulatorFrequencyHz},
        {&RuntimeGlobalSettings::reverbModDepthMs, &Engine::setReverbModulatorDepthMs},
        {&RuntimeGlobalSettings::reverbShimmerPercent, &Engine::setReverbShimmerAmountPercent},
    };
    for (const auto& setting : settings)
    {
        const std::optional<double>& value = s.*setting.field;
        // Comparing optionals counts an unset pushed field as different. For example, a wetDb of
        // -6 is sent when pushed has no wetDb, and skipped when pushed already holds -6.
        if (value && (pushed == nullptr || pushed->*setting.field != value))
            (engine.*setting.setter)(*value);
    }
    if (s.recordChainEnabled && (pushed == nullptr || pushed->recordChainEnabled != s.recordChainEnabled))
        engine.setRecordChainEnabled(*s.recordChainEnabled);
}

} // namespace tolv
