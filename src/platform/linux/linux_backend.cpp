// Anchor of the Linux backend library; each facility lives in its own file beside it.
namespace sorvane::platform::linux_backend {}
