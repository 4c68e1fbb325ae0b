#pragma once
// Objects found by an outside detection algorithm, drawn as coloured
// outlines on their camera's picture and as four warning zones around the
// car, coloured by the nearest object in each.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

class LuaContext;

struct ObjectInfo {
    int32_t id;
    int32_t type;
    float top, left, right, bottom;  // fractions of the camera picture, y down
    float footX, footY;              // the object's foot point, same coordinates
};
static_assert(sizeof(ObjectInfo) == 32, "callers hand over packed 32-byte records");

struct ObjectAreas {
    static constexpr int kMaxObjects = 255;
    ObjectInfo objects[kMaxObjects];
    int32_t camera;
    int32_t count;
};

class ModWork {
public:
    static constexpr int kCameras = 6;
    static constexpr int kZones = 4;
    static constexpr float kOutlineAlpha = 0.6f;
    enum Colour { kRed, kYellow, kGreen, kBlue };
    static const float kColours[4][3];

    // Where an object stands and how it is drawn: its colour, its distance
    // and the zone it competes for (-1: none).
    struct Placement {
        Colour colour;
        float distance;
        int zone;
    };
    // x along the car (front positive), z across, in world units.
    Placement Classify(float x, float z) const;

    // Camera foot point (fractions) to the world point on the ground; false
    // when the camera cannot place it.
    using GroundPoint = std::function<bool(int camera, float footX, float footY, float& x, float& z)>;

    static ModWork* GetInstance();

    // Copies at most 255 records for name; a camera outside 0 to 5 or a
    // negative count is refused.
    void SetAdasResult(const char* name, int camera, const ObjectInfo* records, int count);
    void UpdateDisplayRL() {}
    void SetSpeed(float speed) { m_speed = speed; }  // kept, not used
    // The car: front and rear x, width, and u world units per metre.
    void UpdateConfig(int front, int rear, int width, int unit);
    // Script arrays (3 floats a vertex for positions, 4 for colours): the
    // zones' hold 16 vertices; a camera's hold room vertices, of which at
    // most the capacity are written. A null pair leaves a camera undrawn.
    void SetZoneArrays(float* vertices, float* colours);
    void SetCameraArrays(int camera, float* vertices, float* colours, int room);
    void SetVertexCapacity(int capacity);
    // The arrays belong to one script state at a time: adopting for a new
    // owner forgets the arrays of the last; dropping forgets them when the
    // owner is still the one that set them (its arrays are about to go).
    void AdoptArrays(const void* owner);
    void DropArrays(const void* owner);
    // Writes outlines and zones when results came since the last update.
    void UpdateDisplay(const GroundPoint& ground);

    // Mod_ functions for the scene scripts (script/ModWorkScript.cpp).
    static void RegisterToScript(LuaContext* context);
    static int m_moduleIndex;

private:
    ModWork() = default;
    void ForgetArrays();  // caller holds m_lock

    int32_t m_capacity = 0;
    int32_t m_front = 0, m_rear = 0, m_width = 0, m_unit = 1000;
    float m_speed = 0;
    float* m_zoneVertices = nullptr;
    float* m_zoneColours = nullptr;
    float* m_cameraVertices[kCameras] = {};
    float* m_cameraColours[kCameras] = {};
    int32_t m_cameraRoom[kCameras] = {};
    const void* m_arrayOwner = nullptr;
    std::mutex m_lock;
    bool m_cameraDirty[kCameras] = {};
    bool m_dirty = false;
    std::map<std::string, ObjectAreas> m_results;
};
