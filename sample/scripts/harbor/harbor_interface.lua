-- Gateway hook: every game packet of a logged-in client passes here first.
-- Answer 1 to pass it to keystone, anything else to drop it.
function c_connect_handler() end
function c_disconnect_handler() end
function c_after_load() end

function c_pkg_handler(key, packet)
  return 1
end
