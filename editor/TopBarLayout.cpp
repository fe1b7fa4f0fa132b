/*
 * Computes the top-bar button rectangles from the editor bounds alone, keeping no state. The
 * fullscreen button sits at the left only in standalone, which shifts the theme and grid-status
 * buttons right. The five transport buttons are centred in the area 10 px inside each side edge.
 */
#include "TopBarLayout.h"

#include <algorithm>

namespace tolv_editor_detail
{
namespace
{
constexpr int kMaxBarHeight = 42;
constexpr int kButtonSide = 18;
constexpr int kGridButtonSide = 16;
constexpr int kMargin = 10;
constexpr int kTransportPitch = 22;
constexpr int kTransportWidth = 106;
} // namespace

TopBarLayout computeTopBarLayout(juce::Rectangle<int> bounds, bool isStandalone)
{
    const int x = bounds.getX();
    const int y = bounds.getY();
    const int w = bounds.getWidth();
    TopBarLayout layout;
    // The bar is at most 42 px tall, and rows centre inside it: a 42 px bar gives rowY = y + 12.
    layout.barHeight = std::min(bounds.getHeight(), kMaxBarHeight);
    const int rowY = y + 6 + (layout.barHeight - 30) / 2;

    int themeX = x + kMargin;
    if (isStandalone)
    {
        layout.fullscreen = {x + kMargin, rowY, kButtonSide, kButtonSide};
        themeX = x + 34;
    }
    layout.theme = {themeX, rowY, kButtonSide, kButtonSide};
    layout.gridStatus = {themeX + 24, y + 6 + (layout.barHeight - 28) / 2, kGridButtonSide, kGridButtonSide};

    // Centred on the editor, 10 px clear of both edges.
    int left = x + kMargin;
    const int inner = w - 2 * kMargin;
    if (inner > kTransportWidth)
        left = std::max(x + kMargin, std::min(x + inner / 2 - 43, x + inner - 96));
    for (std::size_t i = 0; i < layout.transport.size(); ++i)
        layout.transport[i] = {left + static_cast<int>(i) * kTransportPitch, rowY, kButtonSide, kButtonSide};
    return layout;
}

} // namespace tolv_editor_detail
