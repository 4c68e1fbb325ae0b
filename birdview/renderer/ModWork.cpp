/*
 * Turns lists of detected objects into vertex and colour data that scripts draw. SetAdasResult
 * stores the records by name and marks their camera dirty; UpdateDisplay later writes the outlines
 * of the dirty cameras, places each object with Classify and colours the zones. The target arrays
 * belong to a script state and are only borrowed, so AdoptArrays and DropArrays have to bracket
 * their lifetime. One mutex guards the results, the car's dimensions and the array pointers.
 */
#include "ModWork.h"

#include <algorithm>
#include <cmath>
#include <cstring>

// Indexed by Colour, so the rows must stay in the order red, yellow, green, blue.
const float ModWork::kColours[4][3] = {
    {1.0f, 0.302f, 0.25f}, {0.902f, 0.85f, 0.2f}, {0.19f, 0.75f, 0.19f}, {0.0f, 0.1843f, 0.655f}};

ModWork* ModWork::GetInstance()
{
    static ModWork instance;
    return &instance;
}

// Reads the car's dimensions without taking m_lock, because UpdateDisplay calls it with the lock
// held and the mutex is not recursive.
ModWork::Placement ModWork::Classify(float x, float z) const
{
    const float u = float(m_unit), F = float(m_front), R = float(m_rear);
    // With a unit of 1000, a distance of 2500 is red, 5000 is yellow and 9000 is green; the limits
    // 3000 and 8000 belong to the nearer band.
    auto band = [u](float d) { return d <= 3 * u ? kRed : d <= 8 * u ? kYellow : kGreen; };
    if (std::fabs(z) >= 4 * u) return {kBlue, 0, -1};
    // The corridor ahead is wider than the car: a width of 1600 admits z from -1000 to 1000.
    if (x >= F && std::fabs(z) <= float(m_width) / 1.6f) return {band(x - F), x - F, 0};
    if (x >= R) return {kRed, 0, -1};  // beside the car, or ahead but wide
    float d = R - x;
    // The numbers match the rows in UpdateConfig: 1 is behind on the negative z side, 2 straight
    // behind, 3 behind on the positive side; zone 0 is the corridor ahead.
    int zone = std::fabs(z) >= float(m_width / 2) ? (z >= 0 ? 3 : 1) : 2;
    return {band(d), d, zone};
}

void ModWork::SetAdasResult(const char* name, int camera, const ObjectInfo* records, int count)
{
    // the camera indexes six-element arrays and comes from outside
    if (!name || camera < 0 || camera >= kCameras || count < 0 || (count > 0 && !records)) return;
    count = std::min(count, ObjectAreas::kMaxObjects);
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_results.find(name);
    // The camera is stored only when the name is new; later results under that name count for the
    // stored camera, whatever index they bring.
    if (it == m_results.end()) {
        it = m_results.emplace(name, ObjectAreas{}).first;
        it->second.camera = camera;
    }
    // A count of zero is a valid result: nothing is copied, but the camera still turns dirty, so
    // its old outlines are cleared.
    if (count > 0) std::memcpy(it->second.objects, records, sizeof(ObjectInfo) * size_t(count));
    it->second.count = count;
    m_cameraDirty[it->second.camera] = true;
    m_dirty = true;
}

void ModWork::UpdateConfig(int front, int rear, int width, int unit)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_front = front;
    m_rear = rear;
    m_width = width;
    m_unit = unit;
    // The dimensions are kept for Classify even without an array. SetZoneArrays does not fill the
    // vertices, so the array has to be set before this call for the zones to get their shape.
    if (!m_zoneVertices) return;
    const float F = float(front), R = float(rear), u = float(unit);
    // In each row the first two vertices have the smaller x and the last two the larger;
    // UpdateDisplay relies on this to find the car's side when it fades the colours.
    const float zones[kZones][4][2] = {
        {{F, -1.5f * u}, {F, 1.5f * u}, {F + 4 * u, -1.5f * u}, {F + 4 * u, 1.5f * u}},
        {{R - 4 * u, -4 * u}, {R - 4 * u, -1.2f * u}, {0, -4 * u}, {0, -1.2f * u}},
        {{R - 4 * u, -1.15f * u}, {R - 4 * u, 1.15f * u}, {R, -1.15f * u}, {R, 1.15f * u}},
        {{R - 4 * u, 1.2f * u}, {R - 4 * u, 4 * u}, {0, 1.2f * u}, {0, 4 * u}},
    };
    for (int z = 0; z < kZones; ++z)
        for (int v = 0; v < 4; ++v) {
            float* p = m_zoneVertices + (z * 4 + v) * 3;
            p[0] = zones[z][v][0];
            p[1] = 0;
            p[2] = zones[z][v][1];
        }
}

void ModWork::SetZoneArrays(float* vertices, float* colours)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_zoneVertices = vertices;
    m_zoneColours = colours;
}

void ModWork::SetCameraArrays(int camera, float* vertices, float* colours, int room)
{
    if (camera < 0 || camera >= kCameras) return;
    // A camera gets both arrays and a room, or nothing, so one half of a pair is never kept.
    const bool usable = vertices && colours && room > 0;
    std::lock_guard<std::mutex> lock(m_lock);
    m_cameraVertices[camera] = usable ? vertices : nullptr;
    m_cameraColours[camera] = usable ? colours : nullptr;
    m_cameraRoom[camera] = usable ? room : 0;
}

void ModWork::SetVertexCapacity(int capacity)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_capacity = capacity < 0 ? 0 : capacity;
}

void ModWork::ForgetArrays()
{
    m_zoneVertices = m_zoneColours = nullptr;
    std::fill_n(m_cameraVertices, kCameras, nullptr);
    std::fill_n(m_cameraColours, kCameras, nullptr);
    std::fill_n(m_cameraRoom, kCameras, 0);
}

void ModWork::AdoptArrays(const void* owner)
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (owner == m_arrayOwner) return;
    ForgetArrays();
    m_arrayOwner = owner;
}

void ModWork::DropArrays(const void* owner)
{
    std::lock_guard<std::mutex> lock(m_lock);
    // If A adopts, then B, a late drop by A changes nothing and B keeps its arrays.
    if (owner != m_arrayOwner) return;
    ForgetArrays();
    m_arrayOwner = nullptr;
}

void ModWork::UpdateDisplay(const GroundPoint& ground)
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_dirty) return;
    // the capacity the script claims, within what its arrays hold
    int room[kCameras];
    for (int c = 0; c < kCameras; ++c) {
        // A capacity of 100 with room for 64 vertices gives 64, which is 8 outlines further down.
        room[c] = std::min(m_capacity, m_cameraRoom[c]);
        if (m_cameraDirty[c] && m_cameraColours[c]) std::fill_n(m_cameraColours[c], size_t(room[c]) * 4, 0.0f);
    }
    // Counted per camera rather than per name, so results under several names for one camera
    // follow each other in its arrays.
    int outlines[kCameras] = {};
    float nearest[kZones] = {100000, 100000, 100000, 100000};
    int zoneColour[kZones] = {-1, -1, -1, -1};
    for (auto& [name, areas] : m_results) {
        const int c = areas.camera;
        if (!m_cameraDirty[c] || areas.count <= 0) continue;
        // a camera without arrays is skipped, not written through null
        float* vertices = m_cameraVertices[c];
        float* colours = m_cameraColours[c];
        const int slots = room[c] / 8;  // 8 vertices per outline
        for (int i = 0; i < areas.count; ++i) {
            const ObjectInfo& o = areas.objects[i];
            // An object without a free slot is not outlined, yet still competes for its zone
            // below.
            const bool drawn = vertices && colours && outlines[c] < slots;
            if (drawn) {
                // Picture fractions become clip coordinates with y turned upwards: left 0.25 gives
                // -0.5 and top 0.25 gives 0.5.
                const float l = 2 * o.left - 1, r = 2 * o.right - 1, t = 1 - 2 * o.top, b = 1 - 2 * o.bottom;
                // Four separate line segments of two points each, which is why every corner
                // appears twice.
                const float seg[8][2] = {{l, t}, {r, t}, {r, t}, {r, b}, {r, b}, {l, b}, {l, b}, {l, t}};
                float* v = vertices + size_t(outlines[c]) * 8 * 3;
                for (int k = 0; k < 8; ++k) {
                    v[k * 3] = seg[k][0];
                    v[k * 3 + 1] = seg[k][1];
                    v[k * 3 + 2] = 0;
                }
            }
            float x = 0, z = 0;
            Placement p{kBlue, 0, -1};
            // The callback runs with m_lock held, so it must not call a method that takes the
            // lock. When it cannot place the point, the object stays blue and enters no zone.
            if (ground && ground(c, o.footX, o.footY, x, z)) p = Classify(x, z);
            if (p.zone >= 0 && p.distance < nearest[p.zone]) {
                nearest[p.zone] = p.distance;
                zoneColour[p.zone] = p.colour;
            }
            if (drawn) {
                float* col = colours + size_t(outlines[c]) * 8 * 4;
                for (int k = 0; k < 8; ++k) {
                    std::copy_n(kColours[p.colour], 3, col + k * 4);
                    col[k * 4 + 3] = kOutlineAlpha;
                }
                ++outlines[c];
            }
        }
    }
    if (m_zoneColours) {
        for (int z = 0; z < kZones; ++z)
            for (int v = 0; v < 4; ++v) {
                float* col = m_zoneColours + (z * 4 + v) * 4;
                // No object in the zone: alpha 0 makes it invisible.
                if (zoneColour[z] < 0) {
                    std::fill_n(col, 4, 0.0f);
                    continue;
                }
                std::copy_n(kColours[zoneColour[z]], 3, col);
                // the car's side of the zone fades out
                const bool carSide = z == 0 ? v < 2 : v >= 2;
                col[3] = carSide ? 0.0f : kOutlineAlpha;
            }
    }
    std::fill_n(m_cameraDirty, kCameras, false);
    m_dirty = false;
}
