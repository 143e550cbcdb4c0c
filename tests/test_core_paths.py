"""The dual-path cores with paths that are not the package's blocks: a wrapper around a block, a
user's block-like module, and paths lacking what a core needs of them beyond their forward."""
import pytest
import torch

from silver_kestrel.architectures.heavy_core import fortress_engine as fe
from silver_kestrel.architectures.heavy_core import heavy_core as hc
from silver_kestrel.architectures.lite_core import lite_core as lc
from block_support import add_engram, spy
from heavy_core_support import inputs, make_config, steer_drop_z

WIDTH = 8

# name: (build, fast path attribute, slow path attribute, class name in refusals)
CORES = {
    "heavy": (lambda: hc.ZuravMorvaV8_2H(make_config(), fe.FortressUnbrokenConfig()),
              "fast_path", "slow_path", "ZuravMorvaV8_2H"),
    "heavy_shared": (lambda: hc.ZuravMorvaV8_2H(make_config(), fe.FortressUnbrokenConfig(), shared_backbone=True),
                     "fast_path", "slow_path", "ZuravMorvaV8_2H"),
    "two_head": (lambda: hc.ZuravMorvaEngine(make_config(), fe.FortressUnbrokenConfig()),
                 "shakti_head", "shiva_head", "ZuravMorvaEngine"),
    "lite": (lambda: lc.ZuravMorvaV8_2(make_config(), fe.FortressUnbrokenConfig()),
             "fast_path", "slow_path", "ZuravMorvaV8_2"),
}


def make(name, seed=0):
    torch.manual_seed(seed)
    return CORES[name][0]()


def paths(name):
    return CORES[name][1], CORES[name][2]


def shared(core):
    return isinstance(core, hc.ZuravMorvaV8_2H) and core.shared_backbone


def run(core, x, state=None):
    if isinstance(core, hc.ZuravMorvaEngine):
        return core.forward_with_diagnostics(x, state)
    return core(x, state)


class Wrap(torch.nn.Module):
    """Hands each call on to the block it wraps and keeps the block's diagnostics."""

    def __init__(self, block):
        super().__init__()
        self.block = block
        self.log = []

    def forward_with_diagnostics(self, x, state=None, return_diagnostics=False):
        y, diagnostics = self.block.forward_with_diagnostics(x, state, return_diagnostics)
        self.log.append(diagnostics)
        return y, diagnostics


class SlowWrap(Wrap):
    """A wrapper that also shows what a slow path is read for: the block's fortress, its
    configuration and its integrator."""

    fortress = property(lambda self: self.block.fortress)
    fortress_config = property(lambda self: self.block.fortress_config)
    integrator = property(lambda self: self.block.integrator)


def wrap_paths(core, name, which):
    fast, slow = paths(name)
    if shared(core):
        wrapped = SlowWrap(getattr(core, fast))
        setattr(core, fast, wrapped)
        setattr(core, slow, wrapped)
        return [wrapped]
    # A fast path is only run; a slow path's fortress is read and updated as well.
    wraps = []
    for attr in which:
        kind, attr = (Wrap, fast) if attr == "fast" else (SlowWrap, slow)
        wraps.append(kind(getattr(core, attr)))
        setattr(core, attr, wraps[-1])
    return wraps


def prepare(core, name):
    """Engrams in both fortresses (projection hooks, conflict), and for the heavy core a shock."""
    fast, slow = (getattr(core, attr) for attr in paths(name))
    fast, slow = (path.block if isinstance(path, Wrap) else path for path in (fast, slow))
    for block in {fast, slow}:
        add_engram(block.fortress, k=2, conflict_ema=0.25)
    if isinstance(core, hc.ZuravMorvaV8_2H):
        steer_drop_z(slow.fortress, [0.0, 2.0, 0.0, 0.0])


def flat(diagnostics):
    """The diagnostics' numbers and texts, nested dictionaries opened, tensors as plain values."""
    out = {}
    for key, value in diagnostics.items():
        if isinstance(value, dict):
            out.update({f"{key}.{k}": v for k, v in flat(value).items()})
        elif isinstance(value, torch.Tensor):
            out[key] = value.tolist()
        else:
            out[key] = value
    return out


@pytest.mark.parametrize("which", [("fast",), ("fast", "slow")])
@pytest.mark.parametrize("name", list(CORES))
def test_a_wrapped_block_gives_what_the_block_gives(name, which):
    plain, wrapped = make(name), make(name)
    wraps = wrap_paths(wrapped, name, which)
    for core in (plain, wrapped):
        prepare(core, name)
    optimisers = [torch.optim.SGD(core.parameters(), lr=0.05) for core in (plain, wrapped)]
    for step in range(4):
        results = []
        for core, optimiser in zip((plain, wrapped), optimisers):
            x = inputs(seed=step).requires_grad_(True)
            y, diagnostics = run(core, x)
            y.square().mean().backward()
            results.append((y.detach(), flat(diagnostics), x.grad, [p.grad for p in core.parameters()]))
            optimiser.step()
            optimiser.zero_grad()
        (y0, d0, g0, p0), (y1, d1, g1, p1) = results
        assert torch.equal(y0, y1) and d0 == d1 and torch.equal(g0, g1)
        assert all((a is None and b is None) or torch.equal(a, b) for a, b in zip(p0, p1))
    for a, b in zip(plain.buffers(), wrapped.buffers()):
        assert torch.equal(a, b)
    calls = 8 if shared(wrapped) else 4
    assert all(len(w.log) == calls for w in wraps)
    if isinstance(plain, hc.ZuravMorvaV8_2H):
        assert len(plain.boundary_history) == len(wrapped.boundary_history) == 1


class OwnBlock(torch.nn.Module):
    """A user's block-like module: a projection and diagnostics of its own, every call recorded."""

    def __init__(self, with_fortress=False):
        super().__init__()
        self.proj = torch.nn.Linear(WIDTH, WIDTH)
        self.calls = []
        self.diagnostics = {"surprisal_score": 1.25}
        if with_fortress:
            self.fortress_config = fe.FortressUnbrokenConfig()
            self.fortress = fe.FortressUnbrokenMemory(WIDTH, self.fortress_config)

    def forward_with_diagnostics(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.proj(args[0]), self.diagnostics


@pytest.mark.parametrize("path", ["fast", "slow"])
@pytest.mark.parametrize("name", ["heavy", "two_head", "lite"])
def test_a_block_like_module_serves_as_a_path(name, path):
    core = make(name)
    own = OwnBlock(with_fortress=path == "slow")
    attr = paths(name)[0 if path == "fast" else 1]
    setattr(core, attr, own)
    state = {}
    x = inputs().requires_grad_(True)
    for _ in range(2):
        y, diagnostics = run(core, x, state)
    # Called as the cores call a block: input, state and the diagnostics switch, by position.
    assert len(own.calls) == 2 and all(kwargs == {} for _, kwargs in own.calls)
    args = own.calls[0][0]
    assert len(args) == 3 and args[1] is state and args[2] is True
    assert (args[0] is x) == (path == "fast")
    assert diagnostics[f"{path}_diagnostics"] is own.diagnostics
    y.sum().backward()
    assert own.proj.weight.grad is not None and x.grad is not None
    if path == "slow":
        # The core updated the module's fortress from both heads' logits.
        calls = spy(own.fortress, "_update_global_pressure")
        run(core, x, state)
        assert [list(kwargs) for _, _, kwargs in calls] == [["fast_logits", "slow_logits"]]


def snapshot(core):
    """Everything a call could change: parameters, every buffer, the plain attributes."""
    tensors = {k: v.detach().clone() for k, v in list(core.named_parameters()) + list(core.named_buffers())}
    plain = {k: v for k, v in vars(core).items() if isinstance(v, (int, float, str, bool))}
    history = len(getattr(core, "boundary_history", []))
    return tensors, plain, history


def same(a, b):
    return a[1:] == b[1:] and a[0].keys() == b[0].keys() and all(torch.equal(a[0][k], b[0][k]) for k in a[0])


class Bare(torch.nn.Module):
    """Nothing but a forward of the block's kind."""

    def forward_with_diagnostics(self, x, state=None, return_diagnostics=False):
        raise AssertionError("a refused path never runs")


class NoConfig(SlowWrap):
    fortress_config = None


class NoIntegrator(SlowWrap):
    integrator = property(lambda self: self.block.no_such_attribute)


class NotAMemory(SlowWrap):
    fortress = property(lambda self: self.block.integrator)


# (core, what the slow path is, text the refusal holds after "<core>: <path> (<type>) ")
REFUSALS = [
    ("heavy", Bare, "has no fortress: .* where its fortress is missing"),
    ("heavy", NotAMemory, "has no fortress: .* where its fortress is a .*ListeningIntegratorV32$"),
    ("heavy", NoConfig, "has no fortress_config: the core reads its enable_vgt"),
    ("heavy_shared", Bare, "has no fortress: "),
    ("heavy_shared", NoIntegrator, "has no integrator: the core starts both of its runs"),
    ("two_head", Bare, "has no fortress: "),
    ("two_head", NoConfig, "has no fortress_config"),
    ("lite", Bare, "has no fortress: "),
    ("lite", NotAMemory, "has no fortress: "),
]


@pytest.mark.parametrize("name, kind, lacks", REFUSALS)
def test_a_path_lacking_what_its_core_needs_is_refused_before_anything_changes(name, kind, lacks):
    core = make(name)
    fast, slow = paths(name)
    block = getattr(core, slow)
    path = kind() if kind is Bare else kind(block)
    setattr(core, slow, path)
    if shared(core):
        setattr(core, fast, path)
    before = snapshot(core)
    fast_calls = spy(getattr(core, fast), "forward_with_diagnostics") if not shared(core) else []
    named = f"{fast} and {slow}" if shared(core) else slow
    with pytest.raises(TypeError, match=rf"^{CORES[name][3]}: {named} \({kind.__name__}\) {lacks}"):
        run(core, inputs())
    assert same(before, snapshot(core)) and fast_calls == []
    assert getattr(path, "log", []) == []


def test_lite_takes_a_slow_path_without_fortress_config():
    core = make("lite")
    core.slow_path = NoConfig(core.slow_path)
    calls = spy(core.slow_path.fortress, "_update_global_pressure")
    run(core, inputs())
    assert len(core.slow_path.log) == 1
    # The block's own update runs; the core's, given both heads' logits, does not.
    assert len(calls) == 1 and "fast_logits" not in calls[0][2]


class Adapter(torch.nn.Module):
    """A low-rank adapter around a linear layer, as fine-tuning tools wrap one."""

    def __init__(self, base, rank=2):
        super().__init__()
        self.base = base
        self.down = torch.nn.Linear(base.in_features, rank, bias=False)
        self.up = torch.nn.Linear(rank, base.out_features, bias=False)

    def forward(self, t):
        return self.base(t) + self.up(self.down(t))


@pytest.mark.parametrize("projection", ["linear", "adapter", "quantised"])
@pytest.mark.parametrize("name", list(CORES))
def test_each_input_projection_runs_once_per_block_run(name, projection):
    # Hooks on a block's input projection see the block's runs and nothing else: the check before
    # the blocks run runs none of them, whatever the layer is.
    core = make(name)
    if projection == "quantised":
        core = torch.ao.quantization.quantize_dynamic(core, {torch.nn.Linear}, dtype=torch.qint8)
    blocks = list({id(b): b for b in (getattr(core, attr) for attr in paths(name))}.values())
    calls = []
    for index, block in enumerate(blocks):
        if projection == "adapter":
            block.input_proj = Adapter(block.input_proj)
        assert isinstance(block.input_proj, torch.nn.Linear) == (projection == "linear")
        block.input_proj.register_forward_hook(lambda module, args, out, index=index: calls.append(index))
    for _ in range(3):
        run(core, inputs())
    runs = 2 if shared(core) else 1
    assert sorted(calls) == sorted(list(range(len(blocks))) * 3 * runs)


def blocks_of(core, name):
    """The core's blocks, each once, and how many times a call runs each."""
    path_blocks = [getattr(core, attr) for attr in paths(name)]
    blocks = list({id(b): b for b in path_blocks}.values())
    return [(block, sum(b is block for b in path_blocks)) for block in blocks]


def recompute_weights(core, name):
    """Calls each input layer once, in evaluation mode (no power iteration of spectral_norm), so that
    it holds the weight its hook computes from its parameters as they are now."""
    for block, _ in blocks_of(core, name):
        layer = block.input_proj
        training = layer.training
        layer.eval()
        with torch.no_grad():
            layer(torch.zeros(1, 1, layer.in_features, dtype=layer.weight_v.dtype
                              if hasattr(layer, "weight_v") else layer.weight_orig.dtype))
        layer.train(training)


@pytest.mark.parametrize("convert", ["double", "bfloat16"])
@pytest.mark.parametrize("norm", ["weight_norm", "spectral_norm"])
@pytest.mark.parametrize("name", list(CORES))
def test_an_input_layer_whose_hook_computes_its_weight_serves_after_a_conversion(name, norm, convert):
    # weight_norm and spectral_norm keep the layer's weight as a plain tensor that their forward
    # pre-hook computes at each call of the layer; a conversion of the model leaves it as it was.
    # The model serves, computes what it computes once each layer has recomputed its weight, and
    # runs each layer's hooks once per run of its block, the check before the blocks none.
    def converted():
        core = make(name)
        for block, _ in blocks_of(core, name):
            getattr(torch.nn.utils, norm)(block.input_proj)
        run(core, inputs())
        return getattr(core, convert)()

    core, reference = converted(), converted()  # weight_norm's layers hold a weight no deepcopy takes
    recompute_weights(reference, name)
    counts = {}
    for model in (core, reference):
        for index, (block, _) in enumerate(blocks_of(model, name)):
            block.input_proj.register_forward_pre_hook(
                lambda module, args, key=(id(model), index): counts.update({key: counts.get(key, 0) + 1}))
    x = inputs().to(getattr(torch, convert))
    for _ in range(2):
        out, expected = run(core, x), run(reference, x)
        assert torch.equal(out[0], expected[0])
    assert core.state_dict().keys() == reference.state_dict().keys()
    assert all(torch.equal(v, reference.state_dict()[k]) for k, v in core.state_dict().items())
    for model in (core, reference):
        assert [counts.get((id(model), index)) for index in range(len(blocks_of(model, name)))] == \
            [2 * runs for _, runs in blocks_of(model, name)]


@pytest.mark.parametrize("norm", [None, "weight_norm"])
@pytest.mark.parametrize("name", list(CORES))
def test_an_input_layer_that_cannot_take_the_input_is_named(name, norm):
    # The model in double precision, the first path's input layer back in single precision: a real
    # mismatch, refused in the layer's own words with the layer named, before anything changes.
    core = make(name)
    if norm:
        for block, _ in blocks_of(core, name):
            getattr(torch.nn.utils, norm)(block.input_proj)
    core = core.double()
    getattr(core, paths(name)[0]).input_proj.float()
    x = inputs().double()
    before = snapshot(core)
    with pytest.raises(RuntimeError, match=r"^WarEngineTevZOZU_V722_FU's input layer input_proj \(Linear\) "
                                           r"refused the block input x: .*(?i:double)") as info:
        run(core, x)
    assert same(before, snapshot(core))
    assert (info.value.__cause__ is not None) == (norm is not None)  # the layer's own error, when it ran
