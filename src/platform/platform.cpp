// Anchor of the platform area's library; the interfaces live in the headers beside it.
namespace sorvane::platform {}
