/*
 * Stands in for the processor behind the loop field. Tests add and remove loops, edit their
 * snapshots in place and flip public flags. Every request the field makes is appended to a public
 * vector for later checks. Each added loop gets the next id, generation 7, a place in the ordered
 * handle list and a playing snapshot stored under its id and generation together.
 */
#pragma once

#include "editor/loopfield/LoopFieldModel.h"

#include <algorithm>
#include <map>
#include <utility>

// A processor as the loop field sees it, with every request recorded.
class FakeLoopFieldModel : public LoopFieldModel
{
public:
    struct Cut
    {
        tolv::VoiceHandle handle;
        double fraction;
    };
    struct PanVolumeRequest
    {
        tolv::VoiceHandle handle;
        double pan;
        double volumeDb;
    };

    // Ids count up from 0 in each fake, and the generation is fixed at 7, so handles differ only
    // by id. getLoopHandles returns them in the order they were added.
    tolv::VoiceHandle addLoop(double lengthSeconds, double phase = 0.0)
    {
        const tolv::VoiceHandle handle{nextId++, 7};
        handles.push_back(handle);
        LoopVisualSnapshot snapshot;
        snapshot.playing = true;
        snapshot.lengthSeconds = lengthSeconds;
        snapshot.phase = phase;
        snapshots[key(handle)] = snapshot;
        return handle;
    }

    // Only the handle list shrinks; the snapshot stays in the map, so readLoopSnapshot still
    // succeeds for a removed handle. An unknown handle changes nothing.
    void removeLoop(tolv::VoiceHandle handle)
    {
        handles.erase(std::remove(handles.begin(), handles.end(), handle), handles.end());
    }

    // operator[] inserts a default snapshot when none exists. Tests edit the returned reference,
    // and the next read sees the change.
    LoopVisualSnapshot& snapshotOf(tolv::VoiceHandle handle) { return snapshots[key(handle)]; }

    bool isReady() const override { return ready; }
    std::vector<tolv::VoiceHandle> getLoopHandles() const override { return handles; }
    // Returns false, leaving out untouched, when failSnapshots is set or the handle has no
    // snapshot.
    bool readLoopSnapshot(tolv::VoiceHandle handle, LoopVisualSnapshot& out) const override
    {
        const auto found = snapshots.find(key(handle));
        if (failSnapshots || found == snapshots.end())
            return false;
        out = found->second;
        return true;
    }
    std::optional<tolv::VoiceHandle> getActiveControlLoop() const override { return active; }

    // A refused cut is not recorded, so cuts holds only accepted requests.
    bool requestCutToNormalizedPosition(tolv::VoiceHandle handle, double fraction) override
    {
        if (refuseCuts)
            return false;
        cuts.push_back({handle, fraction});
        return true;
    }
    void requestPanVolume(tolv::VoiceHandle handle, double pan, double volumeDb) override
    {
        panVolumes.push_back({handle, pan, volumeDb});
    }
    void requestActiveControlLoop(tolv::VoiceHandle handle) override { active = handle; }

    // Switches that script the processor: ready feeds isReady, failSnapshots fails every read and
    // refuseCuts rejects every cut.
    bool ready = true;
    bool failSnapshots = false;
    bool refuseCuts = false;
    std::vector<Cut> cuts;
    std::vector<PanVolumeRequest> panVolumes;
    std::optional<tolv::VoiceHandle> active;

private:
    static std::pair<tolv::VoiceId, std::uint32_t> key(tolv::VoiceHandle handle)
    {
        return {handle.id, handle.generation};
    }

    tolv::VoiceId nextId = 0;
    std::vector<tolv::VoiceHandle> handles;
    std::map<std::pair<tolv::VoiceId, std::uint32_t>, LoopVisualSnapshot> snapshots;
};
