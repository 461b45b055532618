"""Module records and constants of the surface controller tests."""

import json

SN = "RIS-0001"
CONTROLLER, RDTOOL = 60, 61


def module(freq=28000, sn="M", hw="1.0", fpga="1.0.0.0", spacing=(5400, 5400),
           antenna=(32, 32), driver=(32, 32), gaps=(49100, 50500, 49760, 49840)):
    """One module record as a controller reports it."""
    return {"module_sn": sn, "freq": freq, "hw_ver": hw, "fpga_ver": fpga,
            "element_spacing": list(spacing), "antenna_size": list(antenna),
            "driver_size": list(driver), "edge_gap_size": list(gaps)}


def fe_info(**modules):
    """A GET_FE_INFO reply in JSON: fe_info(m1=module(), m3=module(3500)) names ports 1, 3."""
    return json.dumps({k[1:]: v for k, v in modules.items()})


MODEL_4700 = dict(freq=4700, spacing=(27000, 27000), antenna=(16, 16), driver=(16, 32))
MODEL_3500 = dict(freq=3500, spacing=(42000, 42000), antenna=(10, 10), driver=(10, 20))
