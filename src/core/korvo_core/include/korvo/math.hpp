#pragma once

#include <cmath>

namespace korvo {

// Two doubles; a planar vector.
struct Vec2 {
  double x = 0.0;
  double y = 0.0;

  Vec2 operator+(const Vec2& b) const { return {x + b.x, y + b.y}; }
  Vec2 operator-(const Vec2& b) const { return {x - b.x, y - b.y}; }
  Vec2 operator*(double k) const { return {x * k, y * k}; }
  Vec2 operator-() const { return {-x, -y}; }
  Vec2& operator+=(const Vec2& b) {
    x += b.x;
    y += b.y;
    return *this;
  }
  Vec2& operator-=(const Vec2& b) {
    x -= b.x;
    y -= b.y;
    return *this;
  }
  Vec2& operator*=(double k) {
    x *= k;
    y *= k;
    return *this;
  }
  double dot(const Vec2& b) const { return x * b.x + y * b.y; }
  // Scalar z of the planar cross product.
  double cross(const Vec2& b) const { return x * b.y - y * b.x; }
  // A planar length is always taken with hypot.
  double norm() const { return std::hypot(x, y); }
  double squared_norm() const { return x * x + y * y; }
};

// Three doubles. ISO 8855: x forward, y left, z up.
struct Vec3 {
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;

  Vec3 operator+(const Vec3& b) const { return {x + b.x, y + b.y, z + b.z}; }
  Vec3 operator-(const Vec3& b) const { return {x - b.x, y - b.y, z - b.z}; }
  Vec3 operator*(double k) const { return {x * k, y * k, z * k}; }
  Vec3 operator-() const { return {-x, -y, -z}; }
  Vec3& operator+=(const Vec3& b) {
    x += b.x;
    y += b.y;
    z += b.z;
    return *this;
  }
  Vec3& operator-=(const Vec3& b) {
    x -= b.x;
    y -= b.y;
    z -= b.z;
    return *this;
  }
  Vec3& operator*=(double k) {
    x *= k;
    y *= k;
    z *= k;
    return *this;
  }
  double dot(const Vec3& b) const { return (x * b.x + y * b.y) + z * b.z; }
  // Right-handed cross product.
  Vec3 cross(const Vec3& b) const {
    return {y * b.z - z * b.y, z * b.x - x * b.z, x * b.y - y * b.x};
  }
  double norm() const { return std::sqrt((x * x + y * y) + z * z); }
  double squared_norm() const { return (x * x + y * y) + z * z; }
  Vec2 xy() const { return {x, y}; }
};

// lo when v < lo, else hi when hi < v, else v. The comparisons run in that
// order, so a NaN v comes back unchanged and lo wins when lo > hi.
inline double clamp(double v, double lo, double hi) {
  if (v < lo) return lo;
  if (hi < v) return hi;
  return v;
}

// The angle folded into [-pi, pi]; both ends are reachable.
inline double wrap_to_pi(double angle) {
  return std::atan2(std::sin(angle), std::cos(angle));
}

}  // namespace korvo
