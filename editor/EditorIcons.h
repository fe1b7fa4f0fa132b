#pragma once

#include "plugin/EmbeddedResources.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace tolv_editor_detail
{

// All text of the editor: the typeface (or the default one when null), bold.
juce::Font makeBoldFont(juce::Typeface::Ptr typeface, float height);

// Null, with one log line, when the resource is missing or unusable.
juce::Typeface::Ptr loadTypefaceByOriginalFilename(tolv::ResourceLookup lookup, const juce::String& fileName);
// The icon of an embedded SVG, normalised; empty (and logged) on failure.
juce::Path loadSvgPathByOriginalFilename(tolv::ResourceLookup lookup, const juce::String& fileName);

// Path data of the 24 x 24 design grid; empty (and logged) on failure.
juce::Path parseSvgPath(const juce::String& pathData, const juce::String& iconName);
// The outline of a 2 px line drawing with round joins and caps.
juce::Path featherStrokePath(const juce::Path& centreLine);
// Translated and scaled onto the unit square; a path without area stays empty.
juce::Path normalizeIconPath(const juce::Path& path);

juce::Path makeFeatherSunIconPath();
juce::Path makeFeatherMoonIconPath();
juce::Path makeFeatherGridIconPath();
juce::Path makeFeatherMaximizeIconPath();
juce::Path makeFeatherMinimizeIconPath();

} // namespace tolv_editor_detail
