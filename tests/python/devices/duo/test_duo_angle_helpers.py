"""The device base's angle helpers, on a device object and forwarded by name through the
service (on the simulated dual box): exact answers where the geometry is exact, the theta
limit in closed form, and each conversion the other's inverse."""

import math

import pytest

from qrncore.vkldev.device import Device, VKLDevType

from helpers.duo import SN

MAX_THETA = [
    # (az limit, el limit, phi) -> max theta
    ((60, 30, 0), 60.0), ((60, 30, 90), 30.0), ((60, 30, 180), 60.0), ((60, 30, 270), 30.0),
    ((60, 30, -90), 30.0), ((60, 30, 360), 60.0), ((45, 30, 45), 45.0), ((90, 90, 10), 90.0),
    ((45, 30, 90.0), 30.0),
]
CONVERSIONS = [
    # (az, el) <-> (theta, phi)
    ((60, 0), (60.0, 0.0)), ((0, 30), (30.0, 90.0)), ((0, -30), (30.0, -90.0)),
    ((-45, 0), (45.0, 180.0)), ((0, 0), (0.0, 0.0)),
]


@pytest.fixture
def plain():
    return Device("ANG-1", "127.0.0.1", VKLDevType.DEV_WAVIX_DUO, None)


@pytest.mark.parametrize("args, expected", MAX_THETA)
def test_max_theta_is_exact(svc, plain, args, expected):
    for answer in (plain._get_max_theta_at_phi(*args), svc._get_max_theta_at_phi(SN, *args)):
        assert answer == expected and type(answer) is float


@pytest.mark.parametrize("azel, thetaphi", CONVERSIONS)
def test_conversions_are_exact_both_ways(svc, plain, azel, thetaphi):
    assert plain._convert_azel_to_thetaphi(*azel) == thetaphi
    assert svc._convert_azel_to_thetaphi(SN, *azel) == thetaphi
    assert plain._convert_thetaphi_to_azel(*thetaphi) == azel
    assert svc._convert_thetaphi_to_azel(SN, theta=thetaphi[0], phi=thetaphi[1]) == azel


@pytest.mark.parametrize("phi", [10, 33.7, 100, 214, 326, 359])
def test_max_theta_is_on_the_window_edge(plain, phi):
    # The direction at the limit lies on the window's edge and inside it.
    theta = plain._get_max_theta_at_phi(60, 30, phi)
    az, el = plain._convert_thetaphi_to_azel(theta, phi)
    assert abs(az) <= 60 + 1e-12 and abs(el) <= 30 + 1e-12
    assert math.isclose(abs(az), 60, abs_tol=1e-8) or math.isclose(abs(el), 30, abs_tol=1e-8)
    back = plain._convert_azel_to_thetaphi(az, el)
    assert math.isclose(back[0], theta, abs_tol=1e-8)
