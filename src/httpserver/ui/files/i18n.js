// Console translation: the dictionary of the three locales and the
// translation function. Loaded before app.js and depends on nothing.
// A key missing from the current locale falls back to English, then to the
// key itself, so a forgotten text shows up plainly instead of as a blank.
(function () {
  'use strict';

  const LOCALES = ['pt-BR', 'en', 'es-MX'];
  const DEFAULT_LOCALE = 'pt-BR';
  const STORAGE_KEY = 'tovik-lang';

  const DICT = {
    'en': {
      // ---- shell
      'app.title': 'Tovik · Pellworth',
      'brand.name': 'Pellworth',
      'time.never': 'never',
      'caps.gpu.none': 'none detected',
      'pill.online': 'Online',
      'pill.offline': 'Offline',
      'pill.registered': 'registered',
      'pill.unregistered': 'not registered',
      'pill.revoked': 'revoked',
      'pill.paused': 'paused',
      'btn.register': 'Register server',
      'btn.theme.title': 'Toggle theme',
      'nav.overview': 'Overview',
      'nav.metrics': 'Metrics',
      'nav.server': 'Server',
      'nav.live': 'Live stream',
      'nav.settings': 'Settings',
      'lang.label': 'Language',
      'lang.pt_BR': 'Portuguese (Brazil)',
      'lang.en': 'English',
      'lang.es_MX': 'Spanish (Mexico)',
      'lightbox.close': 'Close',
      'lightbox.view_snapshot': 'View full snapshot',
      'modal.register.title': 'Register edge server',
      'modal.register.hint': 'Generate an enrollment token in Cindral (Admin > Edge Servers) and paste it below.',
      'modal.register.name': 'Name (optional)',
      'modal.register.key': 'Enrollment token',
      'modal.cancel': 'Cancel',
      'modal.submit': 'Register',
      'modal.offline.title': 'Pellworth offline',
      'modal.offline.body': 'The browser cannot reach the local agent. Make sure the agent is running, then refresh.',
      'modal.offline.checking': 'Trying to reconnect…',
      'modal.offline.refresh': 'Refresh',
      // ---- overview
      'view.overview.last_never': 'never',
      'view.overview.last_at': 'updated',
      'kpi.backlog.label': 'Backlog',
      'kpi.backlog.foot': 'events pending',
      'kpi.oldest.label': 'Oldest',
      'kpi.oldest.foot': 'backlog age',
      'kpi.drain.label': 'Drain rate',
      'kpi.drain.foot': 'events / sec',
      'kpi.workers.label': 'Workers',
      'kpi.workers.foot': 'upload active',
      'kpi.conn.label': 'Connectivity',
      'kpi.conn.foot': 'link state',
      'kpi.conn.online': 'Online',
      'kpi.conn.offline': 'Offline',
      'kpi.conn.unknown': 'Connecting…',
      'speedtest.title': 'Network speedtest',
      'speedtest.run': 'Run now',
      'speedtest.running': 'measuring…',
      'speedtest.speed': 'Speed',
      'speedtest.latency': 'Latency',
      'chart.memory.title': 'Memory',
      'chart.cpu.title': 'CPU',
      'chart.bandwidth.title': 'Bandwidth',
      'chart.disk.title': 'Disk',
      'chart.detections.title': 'Detections',
      'chart.legend.system': 'system',
      'chart.legend.agent': 'agent',
      // ---- metrics
      'metrics.filter.placeholder': 'Filter metrics…',
      'metrics.detailed_view': 'detailed view',
      'metrics.connecting': 'connecting…',
      'metrics.live': 'live',
      'metrics.waiting': 'Waiting for the first telemetry snapshot…',
      'metrics.no_match': 'No metric matches the filter.',
      'metrics.count_suffix': 'metrics',
      // ---- server
      'card.agent': 'Agent',
      'card.host': 'Host',
      'card.identity': 'Identity',
      'card.disks': 'Disks',
      'card.network': 'Network',
      'card.subsystems': 'Subsystems',
      'field.version': 'Version',
      'field.commit': 'Commit',
      'field.build_time': 'Built',
      'field.started_at': 'Started',
      'field.toolchain_version': 'Toolchain version',
      'field.hostname': 'Hostname',
      'field.os_arch': 'OS / arch',
      'field.cpu': 'CPU',
      'field.ram': 'RAM',
      'field.gpu': 'GPU',
      'field.registered': 'Registered',
      'field.name': 'Name',
      'field.edge_id': 'Edge ID',
      'field.devices': 'Devices',
      'field.last_sync': 'Last sync',
      'field.cameras': 'Cameras',
      'field.inference': 'Inference',
      'field.telemetry': 'Telemetry',
      'field.update': 'Update',
      'field.storage': 'Storage',
      'field.mount': 'Mount',
      'field.total': 'Total',
      'field.free': 'Free',
      'field.iface': 'Interface',
      'field.ip': 'IP',
      'field.mac': 'MAC',
      'field.link': 'Link',
      'field.link.up': 'up',
      'field.link.down': 'down',
      'camera.health.title': 'Camera health',
      'camera.health.status': 'Status',
      'camera.health.quality': 'Quality',
      'camera.health.online': 'online',
      'camera.health.degraded': 'degraded',
      'camera.health.offline': 'offline',
      'camera.health.unknown': 'unknown',
      'camera.health.empty': 'No cameras yet.',
      'camera.health.quality.dark': 'dark',
      'camera.health.quality.blown': 'blown',
      'camera.health.quality.blurry': 'blurry',
      'camera.health.quality.frozen': 'frozen',
      // ---- settings
      'view.settings.title': 'Settings',
      'settings.save': 'Save changes',
      'settings.saved': 'Settings saved.',
      'settings.restart_required': 'Restart required',
      'settings.source.file': 'file',
      'settings.source.os_env': 'os env',
      'settings.source.default': 'default',
      'settings.group.inference': 'Inference',
      'settings.group.tuning': 'Tuning',
      'settings.group.network': 'Network',
      'settings.group.logging': 'Logging',
      'settings.group.heartbeat': 'Heartbeat',
      'settings.group.cameras': 'Cameras',
      'settings.group.storage': 'Storage',
      // ---- live view counts (also the detections chart's legend)
      'live.detail.count.people': 'People',
      'live.detail.count.vehicles': 'Vehicles',
      'live.detail.count.motorcycles': 'Motorcycles',
      'live.detail.count.trucks': 'Trucks',
      // ==== live view and mask editor: begin
      // ==== live view and mask editor: end
    },

    'pt-BR': {
      // ---- shell
      'app.title': 'Tovik · Pellworth',
      'brand.name': 'Pellworth',
      'time.never': 'nunca',
      'caps.gpu.none': 'nenhuma detectada',
      'pill.online': 'Online',
      'pill.offline': 'Offline',
      'pill.registered': 'registrado',
      'pill.unregistered': 'não registrado',
      'pill.revoked': 'revogado',
      'pill.paused': 'pausado',
      'btn.register': 'Registrar servidor',
      'btn.theme.title': 'Alternar tema',
      'nav.overview': 'Visão geral',
      'nav.metrics': 'Métricas',
      'nav.server': 'Servidor',
      'nav.live': 'Câmera ao vivo',
      'nav.settings': 'Configurações',
      'lang.label': 'Idioma',
      'lang.pt_BR': 'Português (Brasil)',
      'lang.en': 'English',
      'lang.es_MX': 'Español (México)',
      'lightbox.close': 'Fechar',
      'lightbox.view_snapshot': 'Ver snapshot completo',
      'modal.register.title': 'Registrar edge server',
      'modal.register.hint': 'Gere um token de enrollment no Cindral (Admin > Edge Servers) e cole abaixo.',
      'modal.register.name': 'Nome (opcional)',
      'modal.register.key': 'Token de enrollment',
      'modal.cancel': 'Cancelar',
      'modal.submit': 'Registrar',
      'modal.offline.title': 'Pellworth offline',
      'modal.offline.body': 'O navegador não conseguiu falar com o agente local. Verifique se o agente está rodando e atualize a página.',
      'modal.offline.checking': 'Tentando reconectar…',
      'modal.offline.refresh': 'Atualizar',
      // ---- overview
      'view.overview.last_never': 'nunca',
      'view.overview.last_at': 'atualizado',
      'kpi.backlog.label': 'Fila',
      'kpi.backlog.foot': 'eventos pendentes',
      'kpi.oldest.label': 'Mais antigo',
      'kpi.oldest.foot': 'idade da fila',
      'kpi.drain.label': 'Vazão',
      'kpi.drain.foot': 'eventos / s',
      'kpi.workers.label': 'Workers',
      'kpi.workers.foot': 'envio ativo',
      'kpi.conn.label': 'Conectividade',
      'kpi.conn.foot': 'estado do link',
      'kpi.conn.online': 'Online',
      'kpi.conn.offline': 'Offline',
      'kpi.conn.unknown': 'Conectando…',
      'speedtest.title': 'Teste de velocidade',
      'speedtest.run': 'Rodar agora',
      'speedtest.running': 'medindo…',
      'speedtest.speed': 'Velocidade',
      'speedtest.latency': 'Latência',
      'chart.memory.title': 'Memória',
      'chart.cpu.title': 'CPU',
      'chart.bandwidth.title': 'Banda',
      'chart.disk.title': 'Disco',
      'chart.detections.title': 'Detecções',
      'chart.legend.system': 'sistema',
      'chart.legend.agent': 'agente',
      // ---- metrics
      'metrics.filter.placeholder': 'Filtrar métricas…',
      'metrics.detailed_view': 'visão detalhada',
      'metrics.connecting': 'conectando…',
      'metrics.live': 'ao vivo',
      'metrics.waiting': 'Aguardando o primeiro snapshot de telemetria…',
      'metrics.no_match': 'Nenhuma métrica corresponde ao filtro.',
      'metrics.count_suffix': 'métricas',
      // ---- server
      'card.agent': 'Agente',
      'card.host': 'Host',
      'card.identity': 'Identidade',
      'card.disks': 'Discos',
      'card.network': 'Rede',
      'card.subsystems': 'Subsistemas',
      'field.version': 'Versão',
      'field.commit': 'Commit',
      'field.build_time': 'Compilado',
      'field.started_at': 'Iniciado',
      'field.toolchain_version': 'Versão do toolchain',
      'field.hostname': 'Hostname',
      'field.os_arch': 'SO / arq',
      'field.cpu': 'CPU',
      'field.ram': 'RAM',
      'field.gpu': 'GPU',
      'field.registered': 'Registrado',
      'field.name': 'Nome',
      'field.edge_id': 'ID do edge',
      'field.devices': 'Dispositivos',
      'field.last_sync': 'Última sincronização',
      'field.cameras': 'Câmeras',
      'field.inference': 'Inferência',
      'field.telemetry': 'Telemetria',
      'field.update': 'Atualização',
      'field.storage': 'Armazenamento',
      'field.mount': 'Montagem',
      'field.total': 'Total',
      'field.free': 'Livre',
      'field.iface': 'Interface',
      'field.ip': 'IP',
      'field.mac': 'MAC',
      'field.link': 'Link',
      'field.link.up': 'ativo',
      'field.link.down': 'inativo',
      'camera.health.title': 'Saúde das câmeras',
      'camera.health.status': 'Estado',
      'camera.health.quality': 'Qualidade',
      'camera.health.online': 'online',
      'camera.health.degraded': 'degradada',
      'camera.health.offline': 'offline',
      'camera.health.unknown': 'desconhecido',
      'camera.health.empty': 'Nenhuma câmera ainda.',
      'camera.health.quality.dark': 'escura',
      'camera.health.quality.blown': 'estourada',
      'camera.health.quality.blurry': 'borrada',
      'camera.health.quality.frozen': 'congelada',
      // ---- settings
      'view.settings.title': 'Configurações',
      'settings.save': 'Salvar alterações',
      'settings.saved': 'Configurações salvas.',
      'settings.restart_required': 'Requer reinício',
      'settings.source.file': 'arquivo',
      'settings.source.os_env': 'env do SO',
      'settings.source.default': 'padrão',
      'settings.group.inference': 'Inferência',
      'settings.group.tuning': 'Ajuste',
      'settings.group.network': 'Rede',
      'settings.group.logging': 'Logs',
      'settings.group.heartbeat': 'Heartbeat',
      'settings.group.cameras': 'Câmeras',
      'settings.group.storage': 'Armazenamento',
      // ---- live view counts (also the detections chart's legend)
      'live.detail.count.people': 'Pessoas',
      'live.detail.count.vehicles': 'Veículos',
      'live.detail.count.motorcycles': 'Motos',
      'live.detail.count.trucks': 'Caminhões',
      // ==== live view and mask editor: begin
      // ==== live view and mask editor: end
    },

    'es-MX': {
      // ---- shell
      'app.title': 'Tovik · Pellworth',
      'brand.name': 'Pellworth',
      'time.never': 'nunca',
      'caps.gpu.none': 'ninguna detectada',
      'pill.online': 'En línea',
      'pill.offline': 'Desconectado',
      'pill.registered': 'registrado',
      'pill.unregistered': 'no registrado',
      'pill.revoked': 'revocado',
      'pill.paused': 'pausado',
      'btn.register': 'Registrar servidor',
      'btn.theme.title': 'Cambiar tema',
      'nav.overview': 'Vista general',
      'nav.metrics': 'Métricas',
      'nav.server': 'Servidor',
      'nav.live': 'Cámara en vivo',
      'nav.settings': 'Ajustes',
      'lang.label': 'Idioma',
      'lang.pt_BR': 'Portugués (Brasil)',
      'lang.en': 'Inglés',
      'lang.es_MX': 'Español (México)',
      'lightbox.close': 'Cerrar',
      'lightbox.view_snapshot': 'Ver captura completa',
      'modal.register.title': 'Registrar edge server',
      'modal.register.hint': 'Genera un token de enrollment en Cindral (Admin > Edge Servers) y pégalo abajo.',
      'modal.register.name': 'Nombre (opcional)',
      'modal.register.key': 'Token de enrollment',
      'modal.cancel': 'Cancelar',
      'modal.submit': 'Registrar',
      'modal.offline.title': 'Pellworth fuera de línea',
      'modal.offline.body': 'El navegador no pudo comunicarse con el agente local. Verifica que el agente esté en ejecución y actualiza la página.',
      'modal.offline.checking': 'Intentando reconectar…',
      'modal.offline.refresh': 'Actualizar',
      // ---- overview
      'view.overview.last_never': 'nunca',
      'view.overview.last_at': 'actualizado',
      'kpi.backlog.label': 'Pendientes',
      'kpi.backlog.foot': 'eventos en cola',
      'kpi.oldest.label': 'Más antiguo',
      'kpi.oldest.foot': 'edad de la cola',
      'kpi.drain.label': 'Ritmo de envío',
      'kpi.drain.foot': 'eventos / s',
      'kpi.workers.label': 'Workers',
      'kpi.workers.foot': 'envío activo',
      'kpi.conn.label': 'Conectividad',
      'kpi.conn.foot': 'estado del enlace',
      'kpi.conn.online': 'En línea',
      'kpi.conn.offline': 'Desconectado',
      'kpi.conn.unknown': 'Conectando…',
      'speedtest.title': 'Prueba de velocidad',
      'speedtest.run': 'Ejecutar ahora',
      'speedtest.running': 'midiendo…',
      'speedtest.speed': 'Velocidad',
      'speedtest.latency': 'Latencia',
      'chart.memory.title': 'Memoria',
      'chart.cpu.title': 'CPU',
      'chart.bandwidth.title': 'Ancho de banda',
      'chart.disk.title': 'Disco',
      'chart.detections.title': 'Detecciones',
      'chart.legend.system': 'sistema',
      'chart.legend.agent': 'agente',
      // ---- metrics
      'metrics.filter.placeholder': 'Filtrar métricas…',
      'metrics.detailed_view': 'vista detallada',
      'metrics.connecting': 'conectando…',
      'metrics.live': 'en vivo',
      'metrics.waiting': 'Esperando la primera instantánea de telemetría…',
      'metrics.no_match': 'Ninguna métrica coincide con el filtro.',
      'metrics.count_suffix': 'métricas',
      // ---- server
      'card.agent': 'Agente',
      'card.host': 'Equipo',
      'card.identity': 'Identidad',
      'card.disks': 'Discos',
      'card.network': 'Red',
      'card.subsystems': 'Subsistemas',
      'field.version': 'Versión',
      'field.commit': 'Commit',
      'field.build_time': 'Compilado',
      'field.started_at': 'Iniciado',
      'field.toolchain_version': 'Versión del toolchain',
      'field.hostname': 'Nombre del equipo',
      'field.os_arch': 'SO / arq',
      'field.cpu': 'CPU',
      'field.ram': 'RAM',
      'field.gpu': 'GPU',
      'field.registered': 'Registrado',
      'field.name': 'Nombre',
      'field.edge_id': 'ID del edge',
      'field.devices': 'Dispositivos',
      'field.last_sync': 'Última sincronización',
      'field.cameras': 'Cámaras',
      'field.inference': 'Inferencia',
      'field.telemetry': 'Telemetría',
      'field.update': 'Actualización',
      'field.storage': 'Almacenamiento',
      'field.mount': 'Montaje',
      'field.total': 'Total',
      'field.free': 'Libre',
      'field.iface': 'Interfaz',
      'field.ip': 'IP',
      'field.mac': 'MAC',
      'field.link': 'Enlace',
      'field.link.up': 'activo',
      'field.link.down': 'caído',
      'camera.health.title': 'Salud de las cámaras',
      'camera.health.status': 'Estado',
      'camera.health.quality': 'Calidad',
      'camera.health.online': 'en línea',
      'camera.health.degraded': 'degradada',
      'camera.health.offline': 'desconectada',
      'camera.health.unknown': 'desconocido',
      'camera.health.empty': 'Aún no hay cámaras.',
      'camera.health.quality.dark': 'oscura',
      'camera.health.quality.blown': 'sobreexpuesta',
      'camera.health.quality.blurry': 'borrosa',
      'camera.health.quality.frozen': 'congelada',
      // ---- settings
      'view.settings.title': 'Ajustes',
      'settings.save': 'Guardar cambios',
      'settings.saved': 'Ajustes guardados.',
      'settings.restart_required': 'Requiere reinicio',
      'settings.source.file': 'archivo',
      'settings.source.os_env': 'env del SO',
      'settings.source.default': 'predeterminado',
      'settings.group.inference': 'Inferencia',
      'settings.group.tuning': 'Ajuste fino',
      'settings.group.network': 'Red',
      'settings.group.logging': 'Registros',
      'settings.group.heartbeat': 'Heartbeat',
      'settings.group.cameras': 'Cámaras',
      'settings.group.storage': 'Almacenamiento',
      // ---- live view counts (also the detections chart's legend)
      'live.detail.count.people': 'Personas',
      'live.detail.count.vehicles': 'Vehículos',
      'live.detail.count.motorcycles': 'Motocicletas',
      'live.detail.count.trucks': 'Camiones',
      // ==== live view and mask editor: begin
      // ==== live view and mask editor: end
    },
  };

  function storedLocale() {
    let v = null;
    try { v = window.localStorage.getItem(STORAGE_KEY); } catch (e) { v = null; }
    return LOCALES.includes(v) ? v : DEFAULT_LOCALE;
  }

  let current = storedLocale();

  function t(key, params) {
    let text = DICT[current] && Object.prototype.hasOwnProperty.call(DICT[current], key) ? DICT[current][key]
      : Object.prototype.hasOwnProperty.call(DICT.en, key) ? DICT.en[key] : key;
    if (params) {
      for (const name of Object.keys(params)) {
        text = text.split('{' + name + '}').join(String(params[name]));
      }
    }
    return text;
  }

  function apply(root) {
    const scope = root || document;
    const all = (sel) => {
      const found = Array.from(scope.querySelectorAll(sel));
      if (scope.matches && scope.matches(sel)) found.unshift(scope);
      return found;
    };
    for (const el of all('[data-i18n]')) {
      const key = el.getAttribute('data-i18n');
      if (key) el.textContent = t(key);
    }
    for (const el of all('[data-i18n-attr]')) {
      for (const pair of el.getAttribute('data-i18n-attr').split(',')) {
        const i = pair.indexOf(':');
        if (i < 0) continue;
        const attr = pair.slice(0, i).trim();
        const key = pair.slice(i + 1).trim();
        if (attr && key) el.setAttribute(attr, t(key));
      }
    }
    const html = document.documentElement;
    document.title = t(html.getAttribute('data-title-i18n') || 'app.title');
    html.setAttribute('lang', current);
  }

  function setLocale(locale) {
    if (!LOCALES.includes(locale)) return;
    current = locale;
    try { window.localStorage.setItem(STORAGE_KEY, locale); } catch (e) { /* private mode: the page still switches */ }
    apply(document);
    document.dispatchEvent(new CustomEvent('i18n:changed', { detail: { locale }, bubbles: true }));
  }

  window.t = t;
  window.i18n = { apply, setLocale, locale: () => current, DICT, LOCALES };

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', () => apply(document));
  } else {
    apply(document);
  }
})();
