local function body(x, y, z, vx, vy, vz, mass)
  return {x = x, y = y, z = z, vx = vx, vy = vy, vz = vz, mass = mass}
end
local function energy(bodies)
  local e = 0.0
  for i = 1, #bodies do
    local b = bodies[i]
    e = e + 0.5 * b.mass * (b.vx * b.vx + b.vy * b.vy + b.vz * b.vz)
    for j = i + 1, #bodies do
      local c = bodies[j]
      local dx, dy, dz = b.x - c.x, b.y - c.y, b.z - c.z
      e = e - b.mass * c.mass / math.sqrt(dx * dx + dy * dy + dz * dz)
    end
  end
  return e
end
local function advance(bodies, dt)
  local n = #bodies
  for i = 1, n do
    local b = bodies[i]
    for j = i + 1, n do
      local c = bodies[j]
      local dx, dy, dz = b.x - c.x, b.y - c.y, b.z - c.z
      local d2 = dx * dx + dy * dy + dz * dz
      local mag = dt / (d2 * math.sqrt(d2))
      b.vx = b.vx - dx * c.mass * mag; b.vy = b.vy - dy * c.mass * mag; b.vz = b.vz - dz * c.mass * mag
      c.vx = c.vx + dx * b.mass * mag; c.vy = c.vy + dy * b.mass * mag; c.vz = c.vz + dz * b.mass * mag
    end
  end
  for _, b in ipairs(bodies) do b.x = b.x + dt * b.vx; b.y = b.y + dt * b.vy; b.z = b.z + dt * b.vz end
end
local bodies = {body(0, 0, 0, 0, 0, 0, 39.47), body(4.84, -1.16, -0.10, 0.606, 2.81, -0.02, 0.037),
  body(8.34, 4.12, -0.40, -1.01, 1.82, 0.008, 0.011), body(12.89, -15.11, -0.22, 1.08, 0.868, -0.01, 0.0017),
  body(15.37, -25.91, 0.17, 0.979, 0.594, -0.034, 0.002)}
local before = energy(bodies)
for i = 1, 20000 do advance(bodies, 0.01) end
local after = energy(bodies)
print(string.format("%.4f %.4f", before, after))
local drift = (after - before) / before
os.exit((drift < 0.01 and drift > -0.01) and 0 or 1)
