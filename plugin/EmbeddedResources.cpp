/*
 * Searches JUCE's generated BinaryData list in order. It matches the requested name against each
 * resource's original file name rather than its generated identifier. size is zeroed first, so
 * every null return leaves it at 0.
 */
#include "EmbeddedResources.h"

#include <BinaryData.h>

namespace tolv
{

const char* loadBinaryResourceByOriginalFilename(const juce::String& fileName, int& size)
{
    size = 0;
    for (int i = 0; i < BinaryData::namedResourceListSize; ++i)
    {
        const char* resourceName = BinaryData::namedResourceList[i];
        const char* original = BinaryData::getNamedResourceOriginalFilename(resourceName);
        if (original == nullptr || fileName != original)
            continue;
        int bytes = 0;
        const char* data = BinaryData::getNamedResource(resourceName, bytes);
        if (data == nullptr)
            return nullptr;
        size = bytes;
        return data;
    }
    return nullptr;
}

} // namespace tolv
