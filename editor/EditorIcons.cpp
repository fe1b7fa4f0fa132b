/*
 * Turns icon sources into paths on the unit square for the editor, and loads embedded fonts
 * through the same resource lookup. Path text on the 24 x 24 grid is parsed, stroked into a filled
 * 2 px outline and then normalised, while embedded SVG files go through the XML reader and only
 * their outline is normalised. Each failure writes one log line and gives an empty path or a null
 * typeface, so callers test for empty.
 */
#include "EditorIcons.h"

namespace tolv_editor_detail
{
namespace
{
constexpr float kFeatherStrokeWidth = 2.0f;

// Stroking comes before normalising, so the 2 px width is measured on the design grid and not on
// the unit square; an empty parse stays empty through both steps.
juce::Path codeBuiltIcon(const juce::String& pathData, const juce::String& iconName)
{
    return normalizeIconPath(featherStrokePath(parseSvgPath(pathData, iconName)));
}
} // namespace

juce::Font makeBoldFont(juce::Typeface::Ptr typeface, float height)
{
    juce::Font font = typeface != nullptr ? juce::Font(typeface) : juce::Font();
    return font.withHeight(height).boldened();
}

juce::Typeface::Ptr loadTypefaceByOriginalFilename(tolv::ResourceLookup lookup, const juce::String& fileName)
{
    int size = 0;
    // A null lookup counts as a missing resource, and so does a non-null pointer whose size is
    // zero or less.
    const char* data = lookup != nullptr ? lookup(fileName, size) : nullptr;
    if (data == nullptr || size <= 0)
    {
        juce::Logger::writeToLog("[theme] missing font resource " + fileName);
        return nullptr;
    }
    // A null result means the bytes could not be read as a font; it is logged and returned as it
    // is.
    auto typeface = juce::Typeface::createSystemTypefaceFor(data, static_cast<size_t>(size));
    if (typeface == nullptr)
        juce::Logger::writeToLog("[theme] unreadable font resource " + fileName);
    return typeface;
}

juce::Path loadSvgPathByOriginalFilename(tolv::ResourceLookup lookup, const juce::String& fileName)
{
    int size = 0;
    const char* data = lookup != nullptr ? lookup(fileName, size) : nullptr;
    if (data == nullptr || size <= 0)
    {
        juce::Logger::writeToLog("[theme] missing svg resource " + fileName);
        return {};
    }
    // The icons stroke in "currentColor", which the SVG reader does not know:
    // without a visible stroke it would return the filled shapes instead.
    const auto text = juce::String::fromUTF8(data, size).replace("currentColor", "#000000");
    // Unparsable text gives a null xml, which skips createFromSVG and ends in the same logged
    // branch as a drawable that could not be built.
    const auto xml = juce::parseXML(text);
    const auto drawable = xml != nullptr ? juce::Drawable::createFromSVG(*xml) : nullptr;
    if (drawable == nullptr)
    {
        juce::Logger::writeToLog("[theme] failed to create svg drawable for " + fileName);
        return {};
    }
    const auto outline = drawable->getOutlineAsPath();
    if (outline.isEmpty())
    {
        juce::Logger::writeToLog("[theme] empty svg outline for " + fileName);
        return {};
    }
    return normalizeIconPath(outline);
}

juce::Path parseSvgPath(const juce::String& pathData, const juce::String& iconName)
{
    // Whitespace-only data is logged as missing, apart from data that fails to parse.
    if (pathData.trim().isEmpty())
    {
        juce::Logger::writeToLog("[theme] missing icon path data for " + iconName);
        return {};
    }
    auto path = juce::Drawable::parseSVGPath(pathData);
    if (path.isEmpty())
        juce::Logger::writeToLog("[theme] failed to parse icon " + iconName);
    return path;
}

juce::Path featherStrokePath(const juce::Path& centreLine)
{
    juce::Path outline;
    // Round caps reach half the width past each end, so a straight segment 2 units long becomes an
    // outline about 2 wide and 4 long.
    juce::PathStrokeType(kFeatherStrokeWidth, juce::PathStrokeType::curved, juce::PathStrokeType::rounded)
        .createStrokedPath(outline, centreLine);
    return outline;
}

juce::Path normalizeIconPath(const juce::Path& path)
{
    const auto bounds = path.getBounds();
    // The negated comparisons also reject NaN sizes, and a pure horizontal or vertical line would
    // otherwise be divided by a zero width or height.
    if (path.isEmpty() || !(bounds.getWidth() > 0.0f) || !(bounds.getHeight() > 0.0f))
        return {};
    juce::Path normalised(path);
    // The path is translated and then scaled: bounds from 1 to 23 are shifted by -1 and divided by
    // 22 to give 0..1. Each axis scales on its own, so a non-square icon is stretched to fill the
    // square.
    normalised.applyTransform(juce::AffineTransform::translation(-bounds.getX(), -bounds.getY())
                                  .scaled(1.0f / bounds.getWidth(), 1.0f / bounds.getHeight()));
    return normalised;
}

juce::Path makeFeatherSunIconPath()
{
    return codeBuiltIcon("M12 7a5 5 0 1 0 0 10a5 5 0 1 0 0-10z"
                         "M12 1v2M12 21v2M4.22 4.22l1.42 1.42M18.36 18.36l1.42 1.42"
                         "M1 12h2M21 12h2M4.22 19.78l1.42-1.42M18.36 5.64l1.42-1.42",
                         "sun");
}

juce::Path makeFeatherMoonIconPath()
{
    return codeBuiltIcon("M21 12.79A9 9 0 1 1 11.21 3 7 7 0 0 0 21 12.79z", "moon");
}

juce::Path makeFeatherGridIconPath()
{
    return codeBuiltIcon("M3 3h7v7H3zM14 3h7v7h-7zM3 14h7v7H3zM14 14h7v7h-7z", "grid");
}

juce::Path makeFeatherMaximizeIconPath()
{
    return codeBuiltIcon("M8 3H5a2 2 0 0 0-2 2v3M16 3h3a2 2 0 0 1 2 2v3M8 21H5a2 2 0 0 1-2-2v-3M16 21h3a2 2 0 0 0 2-2v-3",
                         "maximize");
}

juce::Path makeFeatherMinimizeIconPath()
{
    return codeBuiltIcon("M8 3v3a2 2 0 0 1-2 2H3M21 8h-3a2 2 0 0 1-2-2V3M3 16h3a2 2 0 0 1 2 2v3M16 21v-3a2 2 0 0 1 2-2h3",
                         "minimize");
}

} // namespace tolv_editor_detail
