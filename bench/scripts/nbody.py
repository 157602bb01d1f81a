import sys, math
class Body:
    def __init__(self, x, y, z, vx, vy, vz, mass):
        self.x, self.y, self.z, self.vx, self.vy, self.vz, self.mass = x, y, z, vx, vy, vz, mass
def energy(bodies):
    e = 0.0
    for i, b in enumerate(bodies):
        e += 0.5 * b.mass * (b.vx * b.vx + b.vy * b.vy + b.vz * b.vz)
        for c in bodies[i + 1:]:
            dx, dy, dz = b.x - c.x, b.y - c.y, b.z - c.z
            e -= b.mass * c.mass / math.sqrt(dx * dx + dy * dy + dz * dz)
    return e
def advance(bodies, dt):
    for i, b in enumerate(bodies):
        for c in bodies[i + 1:]:
            dx, dy, dz = b.x - c.x, b.y - c.y, b.z - c.z
            d2 = dx * dx + dy * dy + dz * dz
            mag = dt / (d2 * math.sqrt(d2))
            b.vx -= dx * c.mass * mag; b.vy -= dy * c.mass * mag; b.vz -= dz * c.mass * mag
            c.vx += dx * b.mass * mag; c.vy += dy * b.mass * mag; c.vz += dz * b.mass * mag
    for b in bodies:
        b.x += dt * b.vx; b.y += dt * b.vy; b.z += dt * b.vz
bodies = [Body(0, 0, 0, 0, 0, 0, 39.47), Body(4.84, -1.16, -0.10, 0.606, 2.81, -0.02, 0.037),
          Body(8.34, 4.12, -0.40, -1.01, 1.82, 0.008, 0.011), Body(12.89, -15.11, -0.22, 1.08, 0.868, -0.01, 0.0017),
          Body(15.37, -25.91, 0.17, 0.979, 0.594, -0.034, 0.002)]
before = energy(bodies)
for i in range(20000):
    advance(bodies, 0.01)
after = energy(bodies)
print("%.4f %.4f" % (before, after))
drift = (after - before) / before
sys.exit(0 if -0.01 < drift < 0.01 else 1)
