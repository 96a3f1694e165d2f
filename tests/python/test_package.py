"""The korvo package: what users import."""

import _korvo
import korvo


def test_package_re_exports_every_public_name_of_the_module():
    public = {name for name in dir(_korvo) if not name.startswith("_")}
    assert public <= set(korvo.__all__)
    for name in public:
        assert getattr(korvo, name) is getattr(_korvo, name), name
    assert korvo.__version__ == _korvo.__version__
