"""The API of _korvo as `import korvo` leaves it (tools/make_stub.py writes this file).
"""
from __future__ import annotations
import collections.abc
import typing
__all__: list[str] = ['AgentManifest', 'AgentSpec', 'CombinedForce', 'ConformanceSpec', 'Differential', 'DriveInput', 'DriveLayout', 'Integrator', 'MfLite', 'Provenance', 'Rng', 'RunManifest', 'Simulation', 'SimulationConfig', 'StepDiagnostics', 'StepSteerSpec', 'Tier', 'TrajectoryHash', 'TyreCoefficients', 'Vec3', 'VehicleModel', 'VehicleParams', 'VehicleState', 'core_version', 'cornering_stiffness_at_load', 'derive_seed', 'friction_ellipse', 'hash_text', 'hold_speed', 'make_conformance_run', 'make_mf_lite', 'mf_lite_fy', 'peak_lateral_force', 'peak_longitudinal_force', 'step_steer']
class Vec3:
    """
    Three doubles. ISO 8855: x forward, y left, z up.
    """
    @typing.overload
    def __init__(self) -> None:
        ...
    @typing.overload
    def __init__(self, x: typing.SupportsFloat | typing.SupportsIndex, y: typing.SupportsFloat | typing.SupportsIndex, z: typing.SupportsFloat | typing.SupportsIndex = 0.0) -> None:
        ...
    def __iter__(self) -> collections.abc.Iterator:
        ...
    def __len__(self) -> int:
        ...
    def __repr__(self) -> str:
        ...
    def norm(self) -> float:
        ...
    @property
    def x(self) -> float:
        ...
    @x.setter
    def x(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def y(self) -> float:
        ...
    @y.setter
    def y(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def z(self) -> float:
        ...
    @z.setter
    def z(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
class Tier:
    """
    Fidelity level, selected at construction. Not the roadmap phases P0-P5.
    
    Members:
    
      L0_Kinematic : 4 states. Ackermann geometry only. Mass, CoG, tyres and drivetrain have no effect on the trajectory, by design.
    
      L1_Bicycle : 6 states. Sideslip, yaw dynamics, linear tyres clipped at the friction limit. No saturation shape, so no spin.
    
      L2_DoubleTrack : 13 states. Double-track: four contact patches with per-corner vertical loads, MF-lite tyres with a real peak and falling branch, combined slip, tyre relaxation, quasi-static load transfer, and the drivetrain: open/spool/LSD differential with 2WD or 4WD, ESC torque-speed curve with current and regen limits, battery sag and state of charge, and a slew-limited second-order steering servo. Braking is motor braking through the driven axle only. Still absent, deliberately: wheel rotational dynamics (no lockup or wheelspin events), a low-voltage cutoff, Ackermann geometry (parallel steer), and suspension.
    
      L3_Extended : Not implemented. Requesting it raises rather than silently substituting a lower tier.
    """
    L0_Kinematic: typing.ClassVar[Tier]
    L1_Bicycle: typing.ClassVar[Tier]
    L2_DoubleTrack: typing.ClassVar[Tier]
    L3_Extended: typing.ClassVar[Tier]
    __members__: typing.ClassVar[dict[str, Tier]]
    @typing.overload
    def __eq__(self, other: Tier) -> bool:
        ...
    @typing.overload
    def __eq__(self, other: typing.Any) -> bool:
        ...
    def __getstate__(self) -> int:
        ...
    def __hash__(self) -> int:
        ...
    def __index__(self) -> int:
        ...
    def __init__(self, value: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    def __int__(self) -> int:
        ...
    @typing.overload
    def __ne__(self, other: Tier) -> bool:
        ...
    @typing.overload
    def __ne__(self, other: typing.Any) -> bool:
        ...
    def __reduce__(self) -> tuple[typing.Any, tuple[int]]:
        ...
    def __repr__(self) -> str:
        ...
    def __setstate__(self, state: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    def __str__(self) -> str:
        ...
    @property
    def name(self) -> str:
        ...
    @property
    def value(self) -> int:
        ...
class Integrator:
    """
    Members:
    
      RK4 : Fourth order, four evaluations. Default.
    
      SemiImplicitEuler : Symplectic, one evaluation. Cheaper; first order.
    """
    RK4: typing.ClassVar[Integrator]
    SemiImplicitEuler: typing.ClassVar[Integrator]
    __members__: typing.ClassVar[dict[str, Integrator]]
    @typing.overload
    def __eq__(self, other: Integrator) -> bool:
        ...
    @typing.overload
    def __eq__(self, other: typing.Any) -> bool:
        ...
    def __getstate__(self) -> int:
        ...
    def __hash__(self) -> int:
        ...
    def __index__(self) -> int:
        ...
    def __init__(self, value: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    def __int__(self) -> int:
        ...
    @typing.overload
    def __ne__(self, other: Integrator) -> bool:
        ...
    @typing.overload
    def __ne__(self, other: typing.Any) -> bool:
        ...
    def __reduce__(self) -> tuple[typing.Any, tuple[int]]:
        ...
    def __repr__(self) -> str:
        ...
    def __setstate__(self, state: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    def __str__(self) -> str:
        ...
    @property
    def name(self) -> str:
        ...
    @property
    def value(self) -> int:
        ...
class Provenance:
    """
    How a parameter set was obtained (NFR-08).
    
    Members:
    
      Provisional : Literature- or plausibility-derived. Not measured.
    
      Identified : Fitted from vehicle data, with residuals.
    
      Measured : Directly measured.
    """
    Identified: typing.ClassVar[Provenance]
    Measured: typing.ClassVar[Provenance]
    Provisional: typing.ClassVar[Provenance]
    __members__: typing.ClassVar[dict[str, Provenance]]
    @typing.overload
    def __eq__(self, other: Provenance) -> bool:
        ...
    @typing.overload
    def __eq__(self, other: typing.Any) -> bool:
        ...
    def __getstate__(self) -> int:
        ...
    def __hash__(self) -> int:
        ...
    def __index__(self) -> int:
        ...
    def __init__(self, value: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    def __int__(self) -> int:
        ...
    @typing.overload
    def __ne__(self, other: Provenance) -> bool:
        ...
    @typing.overload
    def __ne__(self, other: typing.Any) -> bool:
        ...
    def __reduce__(self) -> tuple[typing.Any, tuple[int]]:
        ...
    def __repr__(self) -> str:
        ...
    def __setstate__(self, state: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    def __str__(self) -> str:
        ...
    @property
    def name(self) -> str:
        ...
    @property
    def value(self) -> int:
        ...
class DriveLayout:
    """
    Which axles the motor drives. Modelled from L2; a 4WD centre is locked 50/50, because a typical 1/10-scale 4WD is a belt with no centre diff.
    
    Members:
    
      RearWheelDrive : schema "2WD_rear"; the common competition layout
    
      FrontWheelDrive : schema "2WD_front"
    
      AllWheelDrive : schema "4WD", locked centre, 50/50
    """
    AllWheelDrive: typing.ClassVar[DriveLayout]
    FrontWheelDrive: typing.ClassVar[DriveLayout]
    RearWheelDrive: typing.ClassVar[DriveLayout]
    __members__: typing.ClassVar[dict[str, DriveLayout]]
    @typing.overload
    def __eq__(self, other: DriveLayout) -> bool:
        ...
    @typing.overload
    def __eq__(self, other: typing.Any) -> bool:
        ...
    def __getstate__(self) -> int:
        ...
    def __hash__(self) -> int:
        ...
    def __index__(self) -> int:
        ...
    def __init__(self, value: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    def __int__(self) -> int:
        ...
    @typing.overload
    def __ne__(self, other: DriveLayout) -> bool:
        ...
    @typing.overload
    def __ne__(self, other: typing.Any) -> bool:
        ...
    def __reduce__(self) -> tuple[typing.Any, tuple[int]]:
        ...
    def __repr__(self) -> str:
        ...
    def __setstate__(self, state: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    def __str__(self) -> str:
        ...
    @property
    def name(self) -> str:
        ...
    @property
    def value(self) -> int:
        ...
class Differential:
    """
    How the driven axle splits torque between its wheels. Modelled from L2.
    
    Members:
    
      Open : equal torque; the weaker wheel caps both
    
      Spool : locked axle: one shared wheel speed
    
      Lsd : preloaded limited-slip; set lsd_preload
    """
    Lsd: typing.ClassVar[Differential]
    Open: typing.ClassVar[Differential]
    Spool: typing.ClassVar[Differential]
    __members__: typing.ClassVar[dict[str, Differential]]
    @typing.overload
    def __eq__(self, other: Differential) -> bool:
        ...
    @typing.overload
    def __eq__(self, other: typing.Any) -> bool:
        ...
    def __getstate__(self) -> int:
        ...
    def __hash__(self) -> int:
        ...
    def __index__(self) -> int:
        ...
    def __init__(self, value: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    def __int__(self) -> int:
        ...
    @typing.overload
    def __ne__(self, other: Differential) -> bool:
        ...
    @typing.overload
    def __ne__(self, other: typing.Any) -> bool:
        ...
    def __reduce__(self) -> tuple[typing.Any, tuple[int]]:
        ...
    def __repr__(self) -> str:
        ...
    def __setstate__(self, state: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    def __str__(self) -> str:
        ...
    @property
    def name(self) -> str:
        ...
    @property
    def value(self) -> int:
        ...
class TyreCoefficients:
    def __init__(self, *, mu_y0: float = ..., mu_x0: float = ..., k_mu: float = ..., relax_length: float = ..., shape_c: float = ..., curvature_e: float = ...) -> None:
        ...
    @property
    def curvature_e(self) -> float:
        """
        Magic Formula curvature factor E, at most 1 [-]
        """
    @curvature_e.setter
    def curvature_e(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def k_mu(self) -> float:
        """
        load sensitivity exponent, positive [-]
        """
    @k_mu.setter
    def k_mu(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def mu_x0(self) -> float:
        """
        peak longitudinal friction at the nominal load [-]
        """
    @mu_x0.setter
    def mu_x0(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def mu_y0(self) -> float:
        """
        peak lateral friction at the nominal load [-]
        """
    @mu_y0.setter
    def mu_y0(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def relax_length(self) -> float:
        """
        relaxation length [m]
        """
    @relax_length.setter
    def relax_length(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def shape_c(self) -> float:
        """
        Magic Formula shape factor C, above 1 [-]
        """
    @shape_c.setter
    def shape_c(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
class MfLite:
    """
    A built MF-lite tyre: the coefficients with the stiffness factor B derived and the reference load fixed.
    
    Build one with korvo.make_mf_lite(); B is never taken from a file.
    """
    def __init__(self, *, b: float = ..., c: float = ..., e: float = ..., mu_y0: float = ..., mu_x0: float = ..., k_mu: float = ..., fz_nom: float = ...) -> None:
        ...
    @property
    def b(self) -> float:
        """
        stiffness factor, derived from cornering stiffness [-]
        """
    @b.setter
    def b(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def c(self) -> float:
        """
        shape factor [-]
        """
    @c.setter
    def c(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def e(self) -> float:
        """
        curvature factor [-]
        """
    @e.setter
    def e(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def fz_nom(self) -> float:
        """
        the static per-tyre load the coefficients are stated at [N]
        """
    @fz_nom.setter
    def fz_nom(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def k_mu(self) -> float:
        """
        load sensitivity exponent [-]
        """
    @k_mu.setter
    def k_mu(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def mu_x0(self) -> float:
        """
        peak longitudinal friction at fz_nom [-]
        """
    @mu_x0.setter
    def mu_x0(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def mu_y0(self) -> float:
        """
        peak lateral friction at fz_nom [-]
        """
    @mu_y0.setter
    def mu_y0(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
class CombinedForce:
    """
    A tyre force pair after the friction budget has been spent.
    """
    @property
    def fx(self) -> float:
        """
        longitudinal, positive forward [N]
        """
    @property
    def fy(self) -> float:
        """
        lateral, positive left, ISO 8855 [N]
        """
    @property
    def saturated(self) -> bool:
        """
        the demand exceeded the ellipse and was scaled back
        """
class VehicleParams:
    """
    The plain struct through which every parameter enters the core.
    
    SI units, ISO 8855 signs. Fields a given tier cannot represent have no effect on it, which is the specified behaviour and not an omission: at L0 and L1, changing h_cog changes nothing.
    
    Use korvo.load_car() to build one from a car directory.
    """
    provenance: Provenance
    def __init__(self, *, mass: float = ..., izz: float = ..., ixx: float = ..., iyy: float = ..., lf: float = ..., lr: float = ..., track_front: float = ..., track_rear: float = ..., h_cog: float = ..., wheel_radius: float = ..., c_alpha_f: float = ..., c_alpha_r: float = ..., mu_clip: float = ..., tyre_front: TyreCoefficients = ..., tyre_rear: TyreCoefficients = ..., c_kappa: float = ..., accel_max: float = ..., decel_max: float = ..., v_max: float = ..., layout: DriveLayout = ..., differential: Differential = ..., lsd_preload: float = ..., torque_stall: float = ..., omega_free: float = ..., torque_per_amp: float = ..., drive_efficiency: float = ..., current_max: float = ..., regen_current_max: float = ..., pack_nominal_v: float = ..., pack_v_full: float = ..., pack_v_empty: float = ..., pack_capacity_ah: float = ..., pack_internal_resistance: float = ..., steer_max: float = ..., steer_rate_max: float = ..., steer_bandwidth: float = ..., steer_damping: float = ..., drag_coeff: float = ..., roll_resist: float = ..., provenance: Provenance = ..., v_eps: float = ...) -> None:
        ...
    def __repr__(self) -> str:
        ...
    def validate(self) -> typing.Any:
        """
        None if the parameters describe a possible object, otherwise the reason. This is a physical sanity check, not schema validation: competition legality is korvo_schema's job.
        """
    @property
    def accel_max(self) -> float:
        """
        command bound [m/s^2]. From L2 the ESC curve decides what is delivered.
        """
    @accel_max.setter
    def accel_max(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def c_alpha_f(self) -> float:
        """
        front AXLE cornering stiffness, positive [N/rad]
        """
    @c_alpha_f.setter
    def c_alpha_f(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def c_alpha_r(self) -> float:
        """
        rear AXLE cornering stiffness, positive [N/rad]
        """
    @c_alpha_r.setter
    def c_alpha_r(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def c_kappa(self) -> float:
        """
        longitudinal slip stiffness per tyre, positive [N per unit slip]. No effect below L2.
        """
    @c_kappa.setter
    def c_kappa(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def current_max(self) -> float:
        """
        ESC drive current limit [A]. No effect below L2.
        """
    @current_max.setter
    def current_max(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def decel_max(self) -> float:
        """
        command bound, positive magnitude [m/s^2]. From L2 the regen limit is usually the operative brake limit.
        """
    @decel_max.setter
    def decel_max(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def differential(self) -> Differential:
        """
        axle torque split. No effect below L2.
        """
    @differential.setter
    def differential(self, arg0: Differential) -> None:
        ...
    @property
    def drag_coeff(self) -> float:
        """
        0.5 rho Cd A [kg/m]
        """
    @drag_coeff.setter
    def drag_coeff(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def drive_efficiency(self) -> float:
        """
        wheel power over battery-terminal power, in (0, 1] [-]. Loses power in both directions. No effect below L2.
        """
    @drive_efficiency.setter
    def drive_efficiency(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def h_cog(self) -> float:
        """
        CoG height [m]. No effect below L2.
        """
    @h_cog.setter
    def h_cog(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def ixx(self) -> float:
        """
        roll inertia, L3 [kg m^2]
        """
    @ixx.setter
    def ixx(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def iyy(self) -> float:
        """
        pitch inertia, L3 [kg m^2]
        """
    @iyy.setter
    def iyy(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def izz(self) -> float:
        """
        yaw inertia [kg m^2]
        """
    @izz.setter
    def izz(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def layout(self) -> DriveLayout:
        """
        driven axles. No effect below L2.
        """
    @layout.setter
    def layout(self, arg0: DriveLayout) -> None:
        ...
    @property
    def lf(self) -> float:
        """
        CoG to front axle [m]
        """
    @lf.setter
    def lf(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def lr(self) -> float:
        """
        CoG to rear axle [m]
        """
    @lr.setter
    def lr(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def lsd_preload(self) -> float:
        """
        LSD locking preload torque across the axle [N m]. Consumed only when differential is Lsd.
        """
    @lsd_preload.setter
    def lsd_preload(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def mass(self) -> float:
        """
        total mass [kg]
        """
    @mass.setter
    def mass(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def mu_clip(self) -> float:
        """
        peak friction used to clip L1's linear tyre [-]
        """
    @mu_clip.setter
    def mu_clip(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def omega_free(self) -> float:
        """
        wheel speed at which drive torque reaches zero, at pack_nominal_v [rad/s]. No effect below L2.
        """
    @omega_free.setter
    def omega_free(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def pack_capacity_ah(self) -> float:
        """
        [A h]. No effect below L2.
        """
    @pack_capacity_ah.setter
    def pack_capacity_ah(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def pack_internal_resistance(self) -> float:
        """
        [ohm]; produces sag under load. No effect below L2.
        """
    @pack_internal_resistance.setter
    def pack_internal_resistance(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def pack_nominal_v(self) -> float:
        """
        the voltage the ESC curve is stated at [V]. No effect below L2.
        """
    @pack_nominal_v.setter
    def pack_nominal_v(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def pack_v_empty(self) -> float:
        """
        open-circuit voltage at soc 0 [V]. No effect below L2.
        """
    @pack_v_empty.setter
    def pack_v_empty(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def pack_v_full(self) -> float:
        """
        open-circuit voltage at soc 1 [V]. No effect below L2.
        """
    @pack_v_full.setter
    def pack_v_full(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def regen_current_max(self) -> float:
        """
        regen current limit [A]; the only brake the model has. No effect below L2.
        """
    @regen_current_max.setter
    def regen_current_max(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def roll_resist(self) -> float:
        """
        [-]
        """
    @roll_resist.setter
    def roll_resist(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def steer_bandwidth(self) -> float:
        """
        servo second-order natural frequency [rad/s]. No effect below L2.
        """
    @steer_bandwidth.setter
    def steer_bandwidth(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def steer_damping(self) -> float:
        """
        servo damping ratio [-]; below 1 the servo overshoots. No effect below L2.
        """
    @steer_damping.setter
    def steer_damping(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def steer_max(self) -> float:
        """
        road wheel travel, symmetric magnitude [rad]
        """
    @steer_max.setter
    def steer_max(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def steer_rate_max(self) -> float:
        """
        servo slew limit [rad/s]. No effect below L2.
        """
    @steer_rate_max.setter
    def steer_rate_max(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def torque_per_amp(self) -> float:
        """
        wheel torque per ampere of motor current [N m/A]; what turns the current limits into torque caps. No effect below L2.
        """
    @torque_per_amp.setter
    def torque_per_amp(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def torque_stall(self) -> float:
        """
        total wheel torque at zero wheel speed, full throttle, at pack_nominal_v, before the current limit [N m]. No effect below L2.
        """
    @torque_stall.setter
    def torque_stall(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def track_front(self) -> float:
        """
        [m]
        """
    @track_front.setter
    def track_front(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def track_rear(self) -> float:
        """
        [m]
        """
    @track_rear.setter
    def track_rear(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def tyre_front(self) -> TyreCoefficients:
        """
        front MF-lite coefficients. No effect below L2.
        """
    @tyre_front.setter
    def tyre_front(self, arg0: TyreCoefficients) -> None:
        ...
    @property
    def tyre_rear(self) -> TyreCoefficients:
        """
        rear MF-lite coefficients. No effect below L2.
        """
    @tyre_rear.setter
    def tyre_rear(self, arg0: TyreCoefficients) -> None:
        ...
    @property
    def v_eps(self) -> float:
        """
        slip-angle speed floor [m/s]. Numerical, not physical.
        """
    @v_eps.setter
    def v_eps(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def v_max(self) -> float:
        """
        [m/s]
        """
    @v_max.setter
    def v_max(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def wheel_radius(self) -> float:
        """
        [m]
        """
    @wheel_radius.setter
    def wheel_radius(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def wheelbase(self) -> float:
        """
        [m]
        """
class VehicleState:
    """
    One state for every tier, so a controller moves between tiers unchanged. Trivially copyable.
    """
    def __copy__(self) -> VehicleState:
        ...
    def __init__(self, *, pos: Vec3 = ..., yaw: float = ..., pitch: float = ..., roll: float = ..., vel_body: Vec3 = ..., rates: Vec3 = ..., omega_w: collections.abc.Sequence[float] = ..., steer: float = ..., steer_rate: float = ..., soc: float = ..., pack_v: float = ..., Fz: collections.abc.Sequence[float] = ..., alpha_lag: collections.abc.Sequence[float] = ...) -> None:
        ...
    def __repr__(self) -> str:
        ...
    def copy(self) -> VehicleState:
        """
        A snapshot. The type is trivially copyable, so this is a memcpy.
        """
    def sideslip(self) -> float:
        """
        body slip angle, positive when the velocity is to the left [rad]
        """
    def speed(self) -> float:
        """
        [m/s]
        """
    @property
    def Fz(self) -> typing.Annotated[list[float], "FixedSize(4)"]:
        """
        vertical tyre loads, L2 on [N]
        """
    @Fz.setter
    def Fz(self, arg0: typing.Annotated[collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], "FixedSize(4)"]) -> None:
        ...
    @property
    def alpha_lag(self) -> typing.Annotated[list[float], "FixedSize(4)"]:
        """
        lagged slip angle per wheel, L2 on [rad]
        """
    @alpha_lag.setter
    def alpha_lag(self, arg0: typing.Annotated[collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], "FixedSize(4)"]) -> None:
        ...
    @property
    def omega_w(self) -> typing.Annotated[list[float], "FixedSize(4)"]:
        """
        wheel speeds, L2 on
        """
    @omega_w.setter
    def omega_w(self, arg0: typing.Annotated[collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], "FixedSize(4)"]) -> None:
        ...
    @property
    def pack_v(self) -> float:
        """
        [V]
        """
    @pack_v.setter
    def pack_v(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def pitch(self) -> float:
        """
        L3 only [rad]
        """
    @pitch.setter
    def pitch(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def pos(self) -> Vec3:
        """
        world position of the CoG [m]
        """
    @pos.setter
    def pos(self, arg0: Vec3) -> None:
        ...
    @property
    def rates(self) -> Vec3:
        """
        body roll, pitch and yaw rate [rad/s]
        """
    @rates.setter
    def rates(self, arg0: Vec3) -> None:
        ...
    @property
    def roll(self) -> float:
        """
        L3 only [rad]
        """
    @roll.setter
    def roll(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def soc(self) -> float:
        """
        fraction in [0, 1]
        """
    @soc.setter
    def soc(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def steer(self) -> float:
        """
        ACHIEVED road wheel angle [rad]
        """
    @steer.setter
    def steer(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def steer_rate(self) -> float:
        """
        L2 on [rad/s]
        """
    @steer_rate.setter
    def steer_rate(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def vel_body(self) -> Vec3:
        """
        body-frame velocity: x forward, y left [m/s]
        """
    @vel_body.setter
    def vel_body(self, arg0: Vec3) -> None:
        ...
    @property
    def vx(self) -> float:
        """
        [m/s]
        """
    @property
    def vy(self) -> float:
        """
        [m/s]
        """
    @property
    def yaw(self) -> float:
        """
        heading, positive counter-clockwise [rad]
        """
    @yaw.setter
    def yaw(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def yaw_rate(self) -> float:
        """
        [rad/s]
        """
class DriveInput:
    """
    Commanded, pre-actuator. What was asked for, not what the car achieved.
    """
    @typing.overload
    def __init__(self) -> None:
        ...
    @typing.overload
    def __init__(self, steer_cmd: typing.SupportsFloat | typing.SupportsIndex = 0.0, accel_cmd: typing.SupportsFloat | typing.SupportsIndex = 0.0) -> None:
        ...
    def __repr__(self) -> str:
        ...
    @property
    def accel_cmd(self) -> float:
        """
        longitudinal acceleration demand [m/s^2]
        """
    @accel_cmd.setter
    def accel_cmd(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def steer_cmd(self) -> float:
        """
        road wheel angle, positive left [rad]
        """
    @steer_cmd.setter
    def steer_cmd(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
class StepDiagnostics:
    """
    Optional per-step diagnostics (CORE-12): why the car did what it did.
    
    Quantities a tier cannot represent are NaN, never zero. A plot of L0 slip angles is empty, which is the correct answer to the question.
    """
    def __init__(self) -> None:
        ...
    @property
    def accel_saturated(self) -> bool:
        ...
    @property
    def alpha(self) -> typing.Annotated[list[float], "FixedSize(4)"]:
        """
        per-wheel slip angle [rad]
        """
    @property
    def alpha_front(self) -> float:
        """
        [rad]
        """
    @property
    def alpha_rear(self) -> float:
        """
        [rad]
        """
    @property
    def ax(self) -> float:
        """
        specific force [m/s^2]
        """
    @property
    def ay(self) -> float:
        """
        specific force [m/s^2]
        """
    @property
    def drive_torque(self) -> float:
        """
        total wheel torque the ESC delivered, after the curve, current and regen limits [N m]. Negative when braking. NaN below L2, which has no ESC.
        """
    @property
    def esc_saturated(self) -> bool:
        """
        torque demand clipped by the ESC curve, current limit or regen limit. Always False below L2.
        """
    @property
    def fx(self) -> typing.Annotated[list[float], "FixedSize(4)"]:
        """
        [N]
        """
    @property
    def fy(self) -> typing.Annotated[list[float], "FixedSize(4)"]:
        """
        [N]
        """
    @property
    def fy_front(self) -> float:
        """
        [N]
        """
    @property
    def fy_rear(self) -> float:
        """
        [N]
        """
    @property
    def fz(self) -> typing.Annotated[list[float], "FixedSize(4)"]:
        """
        [N]
        """
    @property
    def fz_front(self) -> float:
        """
        [N]
        """
    @property
    def fz_rear(self) -> float:
        """
        [N]
        """
    @property
    def kappa(self) -> typing.Annotated[list[float], "FixedSize(4)"]:
        """
        per-wheel slip ratio [-]
        """
    @property
    def load_transfer_lat(self) -> float:
        """
        [N]. NaN below L2.
        """
    @property
    def load_transfer_long(self) -> float:
        """
        [N]. NaN below L2, which cannot transfer load.
        """
    @property
    def pack_current(self) -> float:
        """
        battery terminal current [A], positive discharging, negative charging under regen. NaN below L2.
        """
    @property
    def speed_saturated(self) -> bool:
        ...
    @property
    def steer_saturated(self) -> bool:
        ...
    @property
    def tier(self) -> Tier:
        """
        which tier produced these numbers, so a plot cannot be mislabelled
        """
    @property
    def tyre_saturated(self) -> typing.Annotated[list[bool], "FixedSize(4)"]:
        ...
class VehicleModel:
    """
    One interface for every tier. step is const and allocates nothing.
    """
    @staticmethod
    def create(tier: Tier, params: VehicleParams, integrator: Integrator = Integrator.RK4) -> VehicleModel:
        """
        Raises ValueError if the tier is not implemented or the parameters are physically impossible. An unimplemented tier is never silently substituted.
        """
    def __repr__(self) -> str:
        ...
    def step(self, state: VehicleState, input: DriveInput, dt: typing.SupportsFloat | typing.SupportsIndex, diagnostics: StepDiagnostics | None = None) -> None:
        """
        Advance state in place by dt. Passing diagnostics=None is the cheap path and does not change the trajectory.
        """
    @property
    def integrator(self) -> Integrator:
        ...
    @property
    def params(self) -> VehicleParams:
        ...
    @property
    def state_dimension(self) -> int:
        ...
    @property
    def tier(self) -> Tier:
        ...
class Rng:
    """
    SplitMix64. Written out rather than taken from <random> because the standard library's distributions are not specified to agree across implementations, which would break the determinism claim.
    """
    def __init__(self, seed: typing.SupportsInt | typing.SupportsIndex = 0) -> None:
        ...
    def next_u64(self) -> int:
        ...
    @typing.overload
    def normal(self) -> float:
        ...
    @typing.overload
    def normal(self, mean: typing.SupportsFloat | typing.SupportsIndex, stddev: typing.SupportsFloat | typing.SupportsIndex) -> float:
        ...
    @typing.overload
    def uniform(self) -> float:
        """
        [0, 1)
        """
    @typing.overload
    def uniform(self, lo: typing.SupportsFloat | typing.SupportsIndex, hi: typing.SupportsFloat | typing.SupportsIndex) -> float:
        ...
class AgentManifest:
    @property
    def name(self) -> str:
        ...
    @property
    def params_digest(self) -> str:
        ...
    @property
    def seed(self) -> int:
        ...
    @property
    def tier(self) -> str:
        ...
class RunManifest:
    """
    SIM-06. What was simulated and what it was simulated with. Its hash is what two parties compare when they disagree about a result.
    """
    def configuration_digest(self) -> str:
        """
        Digest of the setup, excluding the result. Two runs whose digests agree should produce the same trajectory hash.
        """
    def to_json(self) -> str:
        ...
    def write(self, path: str) -> bool:
        """
        False if the file could not be written; does not raise, so a run that finished still reports its result.
        """
    @property
    def agent_trajectory_hashes(self) -> list[str]:
        ...
    @property
    def agents(self) -> list:
        ...
    @property
    def build_type(self) -> str:
        ...
    @property
    def compiler_id(self) -> str:
        ...
    @property
    def compiler_version(self) -> str:
        ...
    @property
    def cxx_flags(self) -> str:
        ...
    @property
    def dt(self) -> float:
        ...
    @property
    def git_sha(self) -> str:
        ...
    @property
    def integrator(self) -> str:
        ...
    @property
    def korvo_core_version(self) -> str:
        ...
    @property
    def libc_id(self) -> str:
        """
        The C library the run executed against, read at run time. The trajectory hash tracks libm, so a run that differs here was never entitled to agree.
        """
    @property
    def libc_version(self) -> str:
        """
        Version as the library reports it, e.g. '2.39'. Empty on platforms that offer no runtime version.
        """
    @property
    def master_seed(self) -> int:
        ...
    @property
    def schema_version(self) -> str:
        ...
    @property
    def steps(self) -> int:
        ...
    @property
    def system_name(self) -> str:
        ...
    @property
    def system_processor(self) -> str:
        ...
    @property
    def trajectory_hash(self) -> str:
        ...
class SimulationConfig:
    integrator: Integrator
    schema_version: str
    def __init__(self, *, dt: float = ..., integrator: Integrator = ..., master_seed: int = ..., hash_stride: int = ..., schema_version: str = ...) -> None:
        ...
    @property
    def dt(self) -> float:
        """
        fixed step [s], default 1 kHz
        """
    @dt.setter
    def dt(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def hash_stride(self) -> int:
        ...
    @hash_stride.setter
    def hash_stride(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def master_seed(self) -> int:
        ...
    @master_seed.setter
    def master_seed(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
class AgentSpec:
    initial_state: VehicleState
    name: str
    params: VehicleParams
    tier: Tier
    def __init__(self, *, name: str = ..., tier: Tier = ..., params: VehicleParams = ..., initial_state: VehicleState = ..., policy: collections.abc.Callable[[VehicleState, float, Rng], DriveInput] | None = ...) -> None:
        ...
    @property
    def policy(self) -> typing.Any:
        """
        callable(state, time, rng) -> DriveInput. Must be a pure function of those three if the run is to replay.
        """
    @policy.setter
    def policy(self, arg1: typing.Any) -> None:
        ...
class Simulation:
    """
    N agents, one fixed step, in lockstep. Every policy sees the world as it was at the start of the step, so a result cannot depend on the order agents were added in.
    """
    def __init__(self, config: SimulationConfig = ...) -> None:
        ...
    def add_agent(self, spec: AgentSpec) -> int:
        """
        Returns the agent's index. No upper bound on the count.
        """
    def advance(self) -> None:
        """
        One step for every agent.
        """
    def agent_trajectory_hash(self, index: typing.SupportsInt | typing.SupportsIndex) -> str:
        ...
    def diagnostics(self, index: typing.SupportsInt | typing.SupportsIndex) -> StepDiagnostics:
        ...
    def first_non_finite_step(self, index: typing.SupportsInt | typing.SupportsIndex) -> int | None:
        """
        The step count after the first step that left this agent's state holding a value that is not finite (NaN or an infinity), 0 if its initial state held one, or None while every value has stayed finite. Cleared by reset.
        """
    def input_log(self) -> list[DriveInput]:
        """
        Flat, step-major: entry (step * agent_count + agent).
        """
    def manifest(self) -> RunManifest:
        ...
    def model(self, index: typing.SupportsInt | typing.SupportsIndex) -> VehicleModel:
        ...
    def replay(self, log: collections.abc.Sequence[DriveInput]) -> None:
        """
        Re-run from a recorded input sequence, ignoring the policies. What a leaderboard appeal does when the policies are gone.
        """
    def reset(self) -> None:
        """
        Back to the initial states, clock, hashes and random streams. Does not rebuild the models, so a reset run is the same run.
        """
    def rng(self, index: typing.SupportsInt | typing.SupportsIndex) -> Rng:
        """
        Refused while the policies run: a policy draws only from the rng it is given, a copy of its own stream that is written back after the call.
        """
    def run(self, steps: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    def run_for(self, duration: typing.SupportsFloat | typing.SupportsIndex) -> None:
        """
        Rounds to whole steps: a partial step would be a second step size.
        """
    def set_input_logging(self, enabled: bool) -> None:
        ...
    def state(self, index: typing.SupportsInt | typing.SupportsIndex) -> VehicleState:
        ...
    def trajectory_hash(self) -> str:
        ...
    @property
    def agent_count(self) -> int:
        ...
    @property
    def dt(self) -> float:
        ...
    @property
    def input_logging(self) -> bool:
        ...
    @property
    def step_count(self) -> int:
        ...
    @property
    def time(self) -> float:
        """
        steps * dt, never an accumulated sum [s]
        """
class StepSteerSpec:
    def __init__(self, *, target_speed: float = ..., steer: float = ..., t_step: float = ..., speed_gain: float = ...) -> None:
        ...
    @property
    def speed_gain(self) -> float:
        ...
    @speed_gain.setter
    def speed_gain(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def steer(self) -> float:
        """
        [rad]
        """
    @steer.setter
    def steer(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def t_step(self) -> float:
        """
        [s]
        """
    @t_step.setter
    def t_step(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def target_speed(self) -> float:
        """
        [m/s]
        """
    @target_speed.setter
    def target_speed(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
class ConformanceSpec:
    integrator: Integrator
    tier: Tier
    def __init__(self, *, tier: Tier = ..., integrator: Integrator = ..., dt: float = ..., duration: float = ..., initial_speed: float = ..., seed: int = ...) -> None:
        ...
    @property
    def dt(self) -> float:
        ...
    @dt.setter
    def dt(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def duration(self) -> float:
        ...
    @duration.setter
    def duration(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def initial_speed(self) -> float:
        ...
    @initial_speed.setter
    def initial_speed(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def seed(self) -> int:
        ...
    @seed.setter
    def seed(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
class TrajectoryHash:
    """
    FNV-1a 64 over the bit patterns of the state doubles. Chosen for being trivial to reimplement correctly elsewhere, since every binding must agree with it digit for digit. Not cryptographic and not used as such: it detects divergence, it does not resist forgery.
    """
    def __init__(self) -> None:
        ...
    def hex(self) -> str:
        ...
    def update(self, value: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    def update_state(self, state: VehicleState) -> None:
        ...
    def update_text(self, text: str) -> None:
        ...
    def value(self) -> int:
        ...
def cornering_stiffness_at_load(tyre: MfLite, fz: typing.SupportsFloat | typing.SupportsIndex) -> float:
    """
    Cornering stiffness [N/rad] at a vertical load [N], positive: the slope of -Fy against alpha at the origin. The quantity a skidpad measures.
    """
def derive_seed(master_seed: typing.SupportsInt | typing.SupportsIndex, stream_index: typing.SupportsInt | typing.SupportsIndex) -> int:
    """
    One agent's stream seed. Mixed rather than added, so adjacent agents do not get correlated streams.
    """
def friction_ellipse(fx: typing.SupportsFloat | typing.SupportsIndex, fy: typing.SupportsFloat | typing.SupportsIndex, fx_max: typing.SupportsFloat | typing.SupportsIndex, fy_max: typing.SupportsFloat | typing.SupportsIndex) -> CombinedForce:
    """
    Spend one contact patch's budget on two demands. Returns the pair scaled back onto the ellipse when the demand exceeds it, and unchanged when it does not.
    """
def hash_text(text: str) -> str:
    ...
def hold_speed(state: VehicleState, target: typing.SupportsFloat | typing.SupportsIndex, gain: typing.SupportsFloat | typing.SupportsIndex = 4.0) -> float:
    """
    Proportional speed hold on the body longitudinal component.
    """
def make_conformance_run(spec: ConformanceSpec = ...) -> Simulation:
    """
    The canonical scenario behind the published reference hashes. Uses the VehicleParams defaults, which are PROVISIONAL and describe no measured car: it is a determinism check, not a physics claim.
    """
def make_mf_lite(coefficients: TyreCoefficients, c_alpha: typing.SupportsFloat | typing.SupportsIndex, fz_nom: typing.SupportsFloat | typing.SupportsIndex) -> MfLite:
    """
    Build a tyre. c_alpha is the cornering stiffness of ONE tyre at fz_nom [N/rad]; a VehicleParams axle value is twice this. fz_nom is the static vertical load on that one tyre [N].
    
    The stiffness factor B is derived here and is never read from a parameter set, so MF-lite reproduces the linear tyre exactly at small slip.
    """
def mf_lite_fy(tyre: MfLite, alpha: typing.SupportsFloat | typing.SupportsIndex, fz: typing.SupportsFloat | typing.SupportsIndex) -> float:
    """
    Pure-slip lateral force [N] at slip angle alpha [rad] and vertical load fz [N]. ISO 8855: a positive slip angle gives a negative lateral force.
    """
def peak_lateral_force(tyre: MfLite, fz: typing.SupportsFloat | typing.SupportsIndex) -> float:
    """
    Peak lateral force magnitude [N] at a vertical load [N]. Falls short of mu_y0 * fz above the nominal load, which is load sensitivity.
    """
def peak_longitudinal_force(tyre: MfLite, fz: typing.SupportsFloat | typing.SupportsIndex) -> float:
    """
    Peak longitudinal force magnitude [N] at a vertical load [N].
    """
def step_steer(spec: StepSteerSpec = ...) -> typing.Any:
    """
    The P0 exit-gate manoeuvre: straight run-up, then one steer step held to the end.
    """
__version__: str = '0.2.0'
core_version: str = '0.2.0'
