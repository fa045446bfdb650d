-- Script message numbers of the sample world (Lua opcodes).
-- Ranges decide the road a message takes:
--   1..900     client -> keystone only while the client has no player (login)
--   1001..4000 keystone scripts; 4001 and up the player's scene server
-- Server -> client numbers are what the client sees as the packet code.
opCodes = {
  -- client -> keystone; the gateway appends the client's address (string)
  C2B_CHARACTER_LOGIN = 64,

  -- keystone <-> vault (uid = character key)
  B2D_LOAD_CHARACTER = 1101,
  D2B_CHARACTER = 1102,
  -- vault -> keystone: the character could not be loaded (body U64 gpid)
  D2B_CHARACTER_FAILED = 1105,
  -- terrain -> vault (uid = character key)
  M2D_SAVE_CHARACTER = 1103,
  -- vault -> terrain: a save is in MySQL (uid = character key)
  D2M_SAVED = 1104,
  -- terrain -> keystone: the space a portal leads to (body U32 map id)
  M2B_PORTAL = 1301,

  -- client -> terrain
  C2M_MOVE = 4101,
  C2M_CHAT = 4102,
  C2M_PORTAL = 4103,

  -- terrain -> clients
  M2C_ENTER_MAP = 4201,
  M2C_MOVED = 4202,
  M2C_GONE = 4203,
  M2C_CHAT = 4204,
  -- keystone -> client: the login failed (the character could not be
  -- loaded); the connection stays, and a new login may be tried
  B2C_LOGIN_FAILED = 4205,
}
