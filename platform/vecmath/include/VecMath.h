#pragma once
// All types of the 3-D math library.

#include "Matrix4x4.h"
#include "Quaternion.h"
#include "Vector2f.h"
#include "Vector3f.h"
#include "Vector4f.h"
